/*
 * Clusters rows by their normalised form but returns centroids averaged from the unnormalised
 * rows, the labels being the link between the two. Each run draws its starting centroids from the
 * shared generator, then alternates between assigning rows to the nearest centroid and averaging
 * until no label changes or the pass limit is hit. The run with the least squared error supplies
 * the final labels. Results depend on the generator's state on entry, and the draws advance it.
 */
#include "speaker-diarizer/kmeans.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace zezizirad::clustering_vbx {
namespace {

constexpr int kRuns = 3;
constexpr int kMaxPasses = 100;

// Uniform index in [0, count - 1]: the low w bits of 32-bit draws, 2^w >= count, redrawn
// while out of range.
Eigen::Index uniform_index(std::mt19937& rng, Eigen::Index count) {
  // For count = 5 this gives 3 bits and mask 7, so 5, 6 and 7 are redrawn. A count of 1 gives mask
  // 0 but still uses one draw. The count must be positive, or no value would be accepted.
  int bits = 0;
  while ((std::uint64_t{1} << bits) < static_cast<std::uint64_t>(count)) ++bits;
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  for (;;) {
    const std::uint64_t value = static_cast<std::uint64_t>(rng()) & mask;
    if (value < static_cast<std::uint64_t>(count)) return static_cast<Eigen::Index>(value);
  }
}

// Row j = mean of the rows of x labelled j; zero for a label with no rows.
Eigen::MatrixXd label_means(const Eigen::MatrixXd& x, const std::vector<int>& labels, int k) {
  Eigen::MatrixXd means = Eigen::MatrixXd::Zero(k, x.cols());
  std::vector<double> counts(static_cast<std::size_t>(k), 0.0);
  for (Eigen::Index t = 0; t < x.rows(); ++t) {
    const int label = labels[static_cast<std::size_t>(t)];
    means.row(label) += x.row(t);
    counts[static_cast<std::size_t>(label)] += 1.0;
  }
  for (int j = 0; j < k; ++j) {
    // The guard keeps an empty label's row at zero instead of dividing 0 by 0.
    if (counts[static_cast<std::size_t>(j)] > 0.0) means.row(j) /= counts[static_cast<std::size_t>(j)];
  }
  return means;
}

}  // namespace

Eigen::MatrixXd kmeans_centroids(const Eigen::MatrixXd& train, const Eigen::MatrixXd& train_n,
                                 int k, std::mt19937& rng) {
  const Eigen::Index t_count = train.rows();
  std::vector<int> best_labels(static_cast<std::size_t>(t_count), 0);
  // With T = 2 and k = 4, rows 2 and 3 of the result stay zero, and the generator is not touched.
  if (t_count < k) {
    for (Eigen::Index t = 0; t < t_count; ++t) best_labels[static_cast<std::size_t>(t)] = static_cast<int>(t);
    return label_means(train, best_labels, k);
  }
  double best_inertia = std::numeric_limits<double>::infinity();
  for (int run = 0; run < kRuns; ++run) {
    Eigen::MatrixXd centroids(k, train_n.cols());
    // Rows are drawn with replacement, so two centroids may coincide; the strict comparison below
    // then gives their points to the lower index.
    for (int j = 0; j < k; ++j) centroids.row(j) = train_n.row(uniform_index(rng, t_count));
    std::vector<int> labels(static_cast<std::size_t>(t_count), 0);
    for (int pass = 0; pass < kMaxPasses; ++pass) {
      bool changed = false;
      for (Eigen::Index t = 0; t < t_count; ++t) {
        double best = 1e300;
        int chosen = 0;
        for (int j = 0; j < k; ++j) {
          const double d = (train_n.row(t) - centroids.row(j)).squaredNorm();
          if (d < best) {
            best = d;
            chosen = j;
          }
        }
        int& label = labels[static_cast<std::size_t>(t)];
        if (label != chosen) changed = true;
        label = chosen;
      }
      // Updated before the convergence test, so the inertia below is measured against the means of
      // the current labels.
      centroids = label_means(train_n, labels, k);
      if (!changed) break;
    }
    double inertia = 0.0;
    for (Eigen::Index t = 0; t < t_count; ++t) {
      inertia += (train_n.row(t) - centroids.row(labels[static_cast<std::size_t>(t)])).squaredNorm();
    }
    // On equal inertia the earlier run stays.
    if (inertia < best_inertia) {
      best_inertia = inertia;
      best_labels = std::move(labels);
    }
  }
  return label_means(train, best_labels, k);
}

}  // namespace zezizirad::clustering_vbx
