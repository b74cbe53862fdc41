/*
 * Turns speaker activity and embeddings of many chunks into one cluster index per (chunk, local
 * speaker) pair. The 32-bit overload does the work, and the 8-bit one calls it and narrows the
 * result. Training rows start the clusters and yield the centroids; then all pairs, trained on or
 * not, are scored against these centroids. Row c * num_local_speakers + s means the same pair in
 * the embedding matrix, the silent flags, the scores and the result. Silence is applied twice: as
 * a low score before assignment, and as kNotAssigned after it.
 */
#include "speaker-diarizer/hard_vbx.h"

#include "larkspur-utils/number_text.h"
#include "speaker-diarizer/hungarian.h"
#include "speaker-diarizer/kmeans.h"
#include "speaker-diarizer/linkage.h"
#include "speaker-diarizer/parity.h"
#include "speaker-diarizer/training_filter.h"
#include "speaker-diarizer/vbx.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

namespace zezizirad::clustering_vbx {
namespace {

using RowMatrixF = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using RowMatrixD = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Lengths up to this value count as zero: such training rows stay unscaled, and the score
// denominators are raised to it so that they never become zero.
constexpr double kNormFloor = 1e-12;
constexpr double kVbxEpsilon = 1e-4;
// VBx speakers whose prior is not above this are dropped before centroids are computed.
constexpr double kPriorKept = 1e-7;
// Each call that needs K-means starts a new generator from this seed, so equal inputs give equal
// clusters.
constexpr std::uint32_t kKmeansSeed = 42;
// The parity test in hard_vbx_test.cpp passes the same 409 to compute the expected fingerprint, so
// the two must change together.
constexpr std::size_t kFingerprintStride = 409;

// The signs are tested before the casts, since a negative int would become a huge size. Frames and
// embedding width are checked here but do not enter the product.
std::size_t checked_pairs(int num_chunks, int num_frames, int num_local_speakers,
                          int embedding_dim) {
  if (num_chunks < 0 || num_frames < 0 || num_local_speakers < 0 || embedding_dim < 0) {
    throw std::runtime_error("vbx_clustering_hard: dimensions must not be negative");
  }
  return static_cast<std::size_t>(num_chunks) * static_cast<std::size_t>(num_local_speakers);
}

// Dense 0-based labels of the centroid-linkage tree of the rows of x cut at `threshold`.
// The rows are unit vectors, whose distances single precision holds to about seven digits:
// the tree is built in floats, which halves its memory and its time (it dominates the
// clustering of a long meeting); it only starts the VBx iterations.
std::vector<int> agglomerative_labels(const Eigen::MatrixXd& x, double threshold) {
  const int n = static_cast<int>(x.rows());
  const int d = static_cast<int>(x.cols());
  std::vector<float> points(static_cast<std::size_t>(n) * static_cast<std::size_t>(d));
  // Eigen stores x by columns; assigning through the row-major map writes each point as d
  // consecutive floats.
  Eigen::Map<RowMatrixF>(points.data(), n, d) = x.cast<float>();
  std::vector<double> tree;
  std::vector<int> flat, dense;
  // pdist_euclidean and linkage_centroid_naive in one, without the condensed copy.
  scipy_linkage::linkage_centroid_of_points(points, n, d, tree);
  scipy_linkage::fcluster_distance(tree, n, threshold, flat);
  scipy_linkage::remap_labels_contiguous(flat, dense);
  return dense;
}

// Activity sum of every (chunk, local speaker) over the chunk's frames is exactly zero.
std::vector<char> silent_pairs(int num_chunks, int num_frames, int num_local_speakers,
                               const float* segmentations) {
  const std::size_t frames = static_cast<std::size_t>(num_frames);
  const std::size_t speakers = static_cast<std::size_t>(num_local_speakers);
  std::vector<char> silent(static_cast<std::size_t>(num_chunks) * speakers, 0);
  for (std::size_t c = 0; c < static_cast<std::size_t>(num_chunks); ++c) {
    for (std::size_t s = 0; s < speakers; ++s) {
      // With 0/1 activity the sum counts active frames, so the exact comparison with zero is
      // sound. With no frames at all, every pair is silent. For 3 frames and 2 speakers, chunk 1,
      // frame 2, speaker 1 is read at (1 * 3 + 2) * 2 + 1 = 11.
      float sum = 0.0f;
      for (std::size_t f = 0; f < frames; ++f) sum += segmentations[(c * frames + f) * speakers + s];
      silent[c * speakers + s] = sum == 0.0f;
    }
  }
  return silent;
}

// Cosine scores 2 - (1 - cos) of every embedding against every centroid, made finite:
// silent rows score one below the smallest finite score, NaN and infinite scores (from
// unusable embeddings) score the smallest finite one.
Eigen::MatrixXd cosine_scores(const Eigen::MatrixXd& e, const Eigen::MatrixXd& centroids,
                              const std::vector<char>& silent) {
  const Eigen::VectorXd e_norm = e.rowwise().norm().cwiseMax(kNormFloor);
  const Eigen::VectorXd c_norm = centroids.rowwise().norm().cwiseMax(kNormFloor);
  Eigen::MatrixXd soft = e * centroids.transpose();
  for (Eigen::Index j = 0; j < soft.cols(); ++j) {
    for (Eigen::Index i = 0; i < soft.rows(); ++i) {
      // The score equals 1 + cos: 2 for the same direction, 1 for a right angle, 0 for opposite
      // vectors. An all-zero row scores 1, because the norm floor turns 0/0 into 0.
      const double dist = 1.0 - soft(i, j) / (e_norm[i] * c_norm[j]);
      soft(i, j) = 2.0 - dist;
    }
  }
  // The minimum is taken before silent rows are overwritten, so their finite scores count towards
  // it too.
  double smallest = std::numeric_limits<double>::infinity();
  for (Eigen::Index j = 0; j < soft.cols(); ++j) {
    for (Eigen::Index i = 0; i < soft.rows(); ++i) {
      if (std::isfinite(soft(i, j))) smallest = std::min(smallest, soft(i, j));
    }
  }
  if (!std::isfinite(smallest)) smallest = 0.0;
  // If the smallest finite score is 0.4, silent rows become -0.6 and unusable ones 0.4. A silent
  // speaker is thus always the weaker bidder when a chunk has more speakers than clusters.
  // Removing NaN matters because the maximum and the comparisons in the assignment steps need
  // ordered values.
  for (Eigen::Index i = 0; i < soft.rows(); ++i) {
    if (silent[static_cast<std::size_t>(i)]) soft.row(i).setConstant(smallest - 1.0);
  }
  soft = soft.unaryExpr([smallest](double v) { return std::isfinite(v) ? v : smallest; });
  return soft;
}

// Gives the local speakers of each chunk distinct clusters with the largest total score;
// a speaker left with one of the filler columns is not assigned.
void assign_hungarian(const Eigen::MatrixXd& soft, int num_chunks, int num_local_speakers,
                      std::vector<std::int32_t>& hard_clusters) {
  const Eigen::Index speakers = num_local_speakers;
  const Eigen::Index clusters = soft.cols();
  // The solver gets a square matrix: filler columns when speakers outnumber clusters, filler rows
  // in the opposite case. With 3 speakers and 1 cluster there are two filler columns, so two
  // speakers end up unassigned.
  const std::size_t n = static_cast<std::size_t>(std::max(speakers, clusters));
  std::vector<std::vector<double>> cost(n, std::vector<double>(n));
  for (Eigen::Index c = 0; c < num_chunks; ++c) {
    const auto block = soft.middleRows(c * speakers, speakers);
    const double largest = block.maxCoeff();
    // The solver minimises, so scores are turned into costs of at least 0 by subtracting them from
    // the block's largest. Each filler row or column is used exactly once, so filler costs add the
    // same amount to every assignment and do not affect which one wins.
    for (auto& row : cost) std::fill(row.begin(), row.end(), largest + 1.0);
    for (Eigen::Index s = 0; s < speakers; ++s) {
      for (Eigen::Index j = 0; j < clusters; ++j) {
        cost[static_cast<std::size_t>(s)][static_cast<std::size_t>(j)] = largest - block(s, j);
      }
    }
    const HungarianResult result = solve_hungarian(cost);
    for (Eigen::Index s = 0; s < speakers; ++s) {
      const int a = result.assignment[static_cast<std::size_t>(s)];
      hard_clusters[static_cast<std::size_t>(c * speakers + s)] =
          (a >= 0 && a < clusters) ? a : kNotAssigned;
    }
  }
}

// Each row is decided alone, so two speakers of one chunk may share a cluster. On a tie the lowest
// index wins. Silent rows get cluster 0 here, and the caller replaces it.
void assign_argmax(const Eigen::MatrixXd& soft, std::vector<std::int32_t>& hard_clusters) {
  for (Eigen::Index i = 0; i < soft.rows(); ++i) {
    Eigen::Index best = 0;
    for (Eigen::Index j = 1; j < soft.cols(); ++j) {
      if (soft(i, j) > soft(i, best)) best = j;
    }
    hard_clusters[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(best);
  }
}

}  // namespace

void vbx_clustering_hard(const plda_vbx::PldaModel& plda, const VbxClusteringParams& params,
                         int num_chunks, int num_frames, int num_local_speakers,
                         int embedding_dim, const float* embeddings, const float* segmentations,
                         std::vector<std::int32_t>& hard_clusters) {
  const std::size_t pairs =
      checked_pairs(num_chunks, num_frames, num_local_speakers, embedding_dim);
  // Zeros are stored before the steps that can throw, so later failures and the early return leave
  // a zeroed array of the right size.
  hard_clusters.assign(pairs, 0);

  std::vector<int> chunk_idx, speaker_idx;
  Eigen::MatrixXd train;
  filter_train::filter_embeddings_train(num_chunks, num_frames, num_local_speakers,
                                        embedding_dim, embeddings, segmentations,
                                        params.min_active_ratio, chunk_idx, speaker_idx, train);
  const Eigen::Index t_count = train.rows();
  // This return comes before silent pairs are marked, so they keep 0 here instead of kNotAssigned.
  if (t_count < 2) {
    if (parity::env_parity_level() > 0) {
      parity::log_light("vbxi skip: filtered_train_T=" + std::to_string(t_count) +
                        " chunks=" + std::to_string(num_chunks) +
                        " frames=" + std::to_string(num_frames) +
                        " speakers=" + std::to_string(num_local_speakers) +
                        " dim=" + std::to_string(embedding_dim));
    }
    return;
  }

  // Two versions of the training rows are needed: the linkage takes unit vectors, while PLDA and
  // the VBx centroids take the original lengths. K-means receives both.
  Eigen::MatrixXd train_n = train;
  for (Eigen::Index t = 0; t < t_count; ++t) {
    const double norm = train_n.row(t).norm();
    if (norm > kNormFloor) train_n.row(t) /= norm;
  }
  const std::vector<int> ahc_labels = agglomerative_labels(train_n, params.threshold);

  const Eigen::MatrixXd fea = plda(train);
  const Eigen::Index p = fea.cols();
  // Each feature column needs its own phi entry; a longer phi is cut to the first p entries.
  if (plda.phi.size() < p) {
    throw std::runtime_error("PLDA phi shorter than PLDA feature dimension");
  }
  const Eigen::VectorXd phi = plda.phi.head(p);

  Eigen::MatrixXd gamma;
  Eigen::VectorXd pi;
  int vbx_iters = 0;
  double vbx_last_elbo_delta = 0.0;
  plda_vbx::cluster_vbx(ahc_labels, fea, phi, params.fa, params.fb, params.max_iters,
                        params.init_smoothing, gamma, pi, kVbxEpsilon, nullptr, nullptr,
                        &vbx_iters, &vbx_last_elbo_delta);

  // Maps centroid rows back to VBx columns: priors {0.6, 1e-9, 0.4} give kept = {0, 2}, so
  // centroid 1 comes from gamma column 2.
  std::vector<Eigen::Index> kept;
  for (Eigen::Index k = 0; k < pi.size(); ++k) {
    if (pi[k] > kPriorKept) kept.push_back(k);
  }
  if (kept.empty()) throw std::runtime_error("VBx produced no speakers");
  const int k_count = static_cast<int>(kept.size());

  Eigen::MatrixXd centroids = Eigen::MatrixXd::Zero(k_count, train.cols());
  for (int j = 0; j < k_count; ++j) {
    const Eigen::VectorXd weights = gamma.col(kept[static_cast<std::size_t>(j)]);
    const double total = weights.sum();
    // The centroid is the mean of the training rows weighted by their responsibilities. When the
    // weights sum to almost nothing the row stays zero, which avoids the division.
    if (total >= 1e-12) centroids.row(j) = (weights.transpose() * train) / total;
  }

  // A violated bound overrides num_speakers. With 3 VBx speakers, a minimum of 5 gives 5 and a
  // maximum of 2 gives 2; within the bounds num_speakers decides, and -1 keeps the VBx result.
  int target = params.num_speakers;
  if (k_count < params.min_speakers) {
    target = params.min_speakers;
  } else if (k_count > params.max_speakers) {
    target = params.max_speakers;
  }
  bool hungarian = params.assign_with_hungarian;
  // A count equal to VBx's keeps the VBx centroids and the chosen assignment. Otherwise K-means
  // replaces the centroids and assignment falls back to argmax, so speakers of one chunk may then
  // share a cluster.
  if (target > 0 && target != k_count) {
    std::mt19937 rng(kKmeansSeed);
    centroids = kmeans_centroids(train, train_n, target, rng);
    hungarian = false;
  }

  if (!params.metric_is_cosine) {
    throw std::runtime_error("only cosine metric supported in cpp clustering");
  }

  const Eigen::MatrixXd e =
      Eigen::Map<const RowMatrixF>(embeddings, static_cast<Eigen::Index>(pairs), embedding_dim)
          .cast<double>();
  const std::vector<char> silent =
      silent_pairs(num_chunks, num_frames, num_local_speakers, segmentations);
  const Eigen::MatrixXd soft = cosine_scores(e, centroids, silent);

  if (hungarian) {
    assign_hungarian(soft, num_chunks, num_local_speakers, hard_clusters);
  } else {
    assign_argmax(soft, hard_clusters);
  }
  // Both assignment paths can give a silent speaker a cluster, for example a spare one in a chunk
  // with fewer active speakers than clusters, so this must run after them.
  for (std::size_t i = 0; i < pairs; ++i) {
    if (silent[i]) hard_clusters[i] = kNotAssigned;
  }

  if (parity::env_parity_level() > 0) {
    std::int32_t max_hard_cluster = -1;
    for (std::int32_t v : hard_clusters) max_hard_cluster = std::max(max_hard_cluster, v);
    // The fingerprint reads flat memory, so the row-major copy fixes the order in which values are
    // visited.
    const RowMatrixF fea_f = fea.cast<float>();
    // Tools compare these lines: '.' is the decimal point whatever the locale.
    const std::string delta = larkspur::format_general(vbx_last_elbo_delta);
    parity::log_light(
        "vbxi C=" + std::to_string(num_chunks) + " F=" + std::to_string(num_frames) +
        " S=" + std::to_string(num_local_speakers) + " dim=" + std::to_string(embedding_dim) +
        " T_train=" + std::to_string(t_count) + " Kvb=" + std::to_string(k_count) +
        " max_hard_cluster=" + std::to_string(max_hard_cluster) +
        " vbx_iters=" + std::to_string(vbx_iters) + " vbx_last_elbo_delta=" + delta +
        " fea_fp=" +
        parity::fingerprint_float32(fea_f.data(), static_cast<std::size_t>(fea_f.size()),
                                    kFingerprintStride));
  }
}

void vbx_clustering_hard(const plda_vbx::PldaModel& plda, const VbxClusteringParams& params,
                         int num_chunks, int num_frames, int num_local_speakers,
                         int embedding_dim, const float* embeddings, const float* segmentations,
                         std::vector<std::int8_t>& hard_clusters) {
  // The zeros are replaced only after the range check below has passed, so a refused result leaves
  // no partial copy.
  hard_clusters.assign(checked_pairs(num_chunks, num_frames, num_local_speakers, embedding_dim), 0);
  std::vector<std::int32_t> wide;
  vbx_clustering_hard(plda, params, num_chunks, num_frames, num_local_speakers, embedding_dim,
                      embeddings, segmentations, wide);
  // An empty result has no maximum to dereference; -1 lets it pass the check.
  const std::int32_t largest = wide.empty() ? -1 : *std::max_element(wide.begin(), wide.end());
  // Index 149 would wrap to -107. Only the upper end needs a check, because the one negative value
  // stored is kNotAssigned, -2, which fits.
  if (largest > std::numeric_limits<std::int8_t>::max()) {
    throw std::runtime_error("vbx_clustering_hard: cluster index " + std::to_string(largest) +
                             " does not fit an 8-bit cluster array");
  }
  std::copy(wide.begin(), wide.end(), hard_clusters.begin());
}

}  // namespace zezizirad::clustering_vbx
