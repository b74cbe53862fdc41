// Hard VBx clustering: assigns every local speaker of every chunk to a global speaker
// cluster, from the per-chunk segmentation activity and speaker embeddings.
//
// Steps: select clean training embeddings; initialise clusters by centroid linkage of the
// length-normalised training embeddings cut at `threshold`; refine with VBx on PLDA
// features; one centroid per surviving speaker (K-means when the speaker-count bounds ask
// for another count); score every embedding against the centroids by cosine similarity and
// give each chunk's local speakers distinct clusters (Hungarian) or the best one (argmax);
// silent local speakers are not assigned.
#pragma once

#include "speaker-diarizer/plda.h"

#include <cstdint>
#include <vector>

namespace zezizirad::clustering_vbx {

struct VbxClusteringParams {
  double threshold = 0.6;        // distance at which the linkage tree is cut
  double fa = 0.07;              // VBx sufficient-statistics scale
  double fb = 0.8;               // VBx speaker regularisation
  int lda_dimension = 128;       // PLDA output width (used when the model is loaded)
  int max_iters = 20;            // VBx iteration limit
  double init_smoothing = 7.0;   // scale of the one-hot initial responsibilities
  double min_active_ratio = 0.2; // training filter: share of frames heard alone
  bool assign_with_hungarian = true;
  bool metric_is_cosine = true;  // the only supported metric
  int min_speakers = 1;
  int max_speakers = 1000000000;
  int num_speakers = -1;         // fixed count when the bounds do not decide; <= 0: none
};

// Value of a local speaker given no cluster (silent, or left without a distinct cluster).
inline constexpr std::int32_t kNotAssigned = -2;

// embeddings: num_chunks x num_local_speakers x embedding_dim floats, chunk-major (rows of
// never-active speakers may be NaN). segmentations: num_chunks x num_frames x
// num_local_speakers floats, 0/1 activity. Resizes hard_clusters to num_chunks *
// num_local_speakers and fills element c * num_local_speakers + s with a cluster index
// (0 or more) or kNotAssigned. With fewer than two training embeddings every element is 0.
// Throws std::runtime_error with a fixed message on failure (hard_clusters then holds
// zeros), std::bad_alloc when a size overflows.
void vbx_clustering_hard(const plda_vbx::PldaModel& plda, const VbxClusteringParams& params,
                         int num_chunks, int num_frames, int num_local_speakers,
                         int embedding_dim, const float* embeddings, const float* segmentations,
                         std::vector<std::int32_t>& hard_clusters);

// The same into 8-bit elements: refuses, with std::runtime_error, a result holding a cluster
// index above 127 instead of storing a wrapped-around index.
void vbx_clustering_hard(const plda_vbx::PldaModel& plda, const VbxClusteringParams& params,
                         int num_chunks, int num_frames, int num_local_speakers,
                         int embedding_dim, const float* embeddings, const float* segmentations,
                         std::vector<std::int8_t>& hard_clusters);

}  // namespace zezizirad::clustering_vbx
