/*
 * Picks training rows in two passes. The first walks chunks and their local speakers, measures how
 * long each speaker is heard alone, checks the embedding for finite values and records the index
 * pair. The second sizes the matrix from those pairs and copies the rows, so matrix rows and index
 * lists stay aligned.
 */
#include "speaker-diarizer/training_filter.h"

#include <cmath>
#include <cstddef>

namespace zezizirad::filter_train {

void filter_embeddings_train(int num_chunks, int num_frames, int num_local_speakers,
                             int embedding_dim, const float* embeddings,
                             const float* segmentations, double min_active_ratio,
                             std::vector<int>& chunk_idx, std::vector<int>& speaker_idx,
                             Eigen::MatrixXd& train) {
  // Clearing first lets a caller reuse the same vectors between calls.
  chunk_idx.clear();
  speaker_idx.clear();
  // Negative sizes become 0 before the conversion, which would otherwise turn them into huge
  // unsigned counts.
  const std::size_t frames = num_frames > 0 ? static_cast<std::size_t>(num_frames) : 0;
  const std::size_t speakers = num_local_speakers > 0 ? static_cast<std::size_t>(num_local_speakers) : 0;
  const std::size_t dim = embedding_dim > 0 ? static_cast<std::size_t>(embedding_dim) : 0;
  const double needed = min_active_ratio * static_cast<double>(num_frames);
  if (num_chunks > 0 && speakers > 0) {
    for (std::size_t c = 0; c < static_cast<std::size_t>(num_chunks); ++c) {
      const float* chunk_seg = segmentations + c * frames * speakers;
      for (std::size_t s = 0; s < speakers; ++s) {
        // Activity in the frames where the total activity is exactly one.
        double clean = 0.0;
        for (std::size_t f = 0; f < frames; ++f) {
          const float* frame = chunk_seg + f * speakers;
          double total = 0.0;
          for (std::size_t other = 0; other < speakers; ++other) total += frame[other];
          // The exact comparison suits activities of 0 or 1: silence sums to 0 and two voices to
          // 2, and neither counts.
          if (total == 1.0) clean += frame[s];
        }
        // Reaching the threshold exactly is enough: 0.2 * 500 needs 100 frames, so 100 passes and
        // 99 fails.
        if (clean < needed) continue;
        // An embedding with any NaN or infinite value is unusable: it would turn distances,
        // features and responsibilities into NaN for every embedding it meets.
        const float* row = embeddings + (c * speakers + s) * dim;
        bool finite = true;
        for (std::size_t d = 0; d < dim && finite; ++d) finite = std::isfinite(row[d]);
        if (!finite) continue;
        chunk_idx.push_back(static_cast<int>(c));
        speaker_idx.push_back(static_cast<int>(s));
      }
    }
  }
  // Resizing may discard old contents, which is fine because the loop below writes each cell.
  train.resize(static_cast<Eigen::Index>(chunk_idx.size()), static_cast<Eigen::Index>(dim));
  for (std::size_t i = 0; i < chunk_idx.size(); ++i) {
    const float* row = embeddings + (static_cast<std::size_t>(chunk_idx[i]) * speakers +
                                     static_cast<std::size_t>(speaker_idx[i])) * dim;
    for (std::size_t d = 0; d < dim; ++d) {
      train(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(d)) = row[d];
    }
  }
}

}  // namespace zezizirad::filter_train
