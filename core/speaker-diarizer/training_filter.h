// Chooses the per-chunk local-speaker embeddings the speaker clustering learns from: those
// that are usable (every value finite) and heard alone for long enough.
#pragma once

#include <Eigen/Dense>

#include <vector>

namespace zezizirad::filter_train {

// embeddings: num_chunks x num_local_speakers x embedding_dim, chunk-major.
// segmentations: num_chunks x num_frames x num_local_speakers, chunk-major, then frame.
// Selects (c, s), chunk-major then speaker ascending, when s is the only active speaker in
// at least min_active_ratio * num_frames frames' worth of activity and every value of its
// embedding is finite. Replaces the outputs: train row i is the embedding of
// (chunk_idx[i], speaker_idx[i]) as doubles; with no selection it has 0 rows and
// embedding_dim columns.
void filter_embeddings_train(int num_chunks, int num_frames, int num_local_speakers,
                             int embedding_dim, const float* embeddings,
                             const float* segmentations, double min_active_ratio,
                             std::vector<int>& chunk_idx, std::vector<int>& speaker_idx,
                             Eigen::MatrixXd& train);

}  // namespace zezizirad::filter_train
