// Incremental diarization of one growing audio stream.
//
// The session keeps a bounded buffer of the stream at the engine's rate,
// analyses every ten-second chunk on a fixed grid exactly once (caching the
// result under the chunk's absolute start sample), and re-clusters the cached
// chunks of a recent stretch every few analysed chunks. Each successful
// re-clustering publishes a turn list and bumps the generation. Labels are
// carried over between refreshes by time overlap, and turns older than the
// cluster window are frozen.
//
// No thread and no lock of its own: the owner serialises all calls.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "speaker-diarizer/diarization_engine.h"
#include "speaker-diarizer/turn_overlap.h"

namespace zezizirad {

struct StreamingDiarizationConfig {
  double analyze_cadence = 0.0;    // 0: the engine's chunk step; else (0, 10]
  double cluster_cadence = 2.0;    // negative becomes 0
  double cluster_window_sec = 0.0; // negative becomes 0; 0: no window
};

struct ChunkAnalysis {
  std::vector<float> segmentation;  // frames x local speakers
  std::vector<float> embeddings;    // local speakers x embedding_dim
};

struct StreamingDiarizationSnapshot {
  std::vector<StreamingDiarizationTurn> turns;
  int32_t generation = 0;
};

class StreamingDiarizationSession {
 public:
  // Analyses of one chunk that may fail before the chunk is given up.
  static constexpr int kMaxChunkAttempts = 3;

  StreamingDiarizationSession(ZezIziradEngine& engine, StreamingDiarizationConfig config);

  void start_session();
  void add_audio_chunk(const float* samples, uint64_t count, int sample_rate);
  StreamingDiarizationSnapshot snapshot() const;
  StreamingDiarizationSnapshot end_session();

  // Read-only views for owners and tests.
  double effective_analyze_cadence() const { return effective_analyze_cadence_; }
  int32_t refresh_interval_chunks() const { return refresh_interval_chunks_; }
  double total_seconds() const { return total_seconds_; }
  int64_t buffer_start_sample() const { return buffer_start_sample_; }
  size_t buffer_size() const { return buffer_.size(); }
  int64_t chunks_analyzed() const { return chunks_analyzed_; }
  int32_t generation() const { return generation_; }
  double frozen_until() const { return frozen_until_; }
  std::vector<int64_t> cached_chunk_keys() const;
  // Chunk keys of the selection of the last successful refresh.
  const std::vector<int64_t>& last_refresh_keys() const { return last_refresh_keys_; }
  size_t chunks_given_up() const { return given_up_count_; }

  // Relabelling and merging of one refresh result (also run by refreshes).
  void relabel_active_turns(std::vector<StreamingDiarizationTurn>& turns);
  void merge_frozen_and_active_turns(std::vector<StreamingDiarizationTurn> turns);
  static void append_frozen_turn_if_new(std::vector<StreamingDiarizationTurn>& frozen,
                                        const StreamingDiarizationTurn& turn);

 private:
  friend struct SessionTestAccess;
  int64_t step_samples() const;
  int64_t full_chunk_count() const;
  bool has_tail_chunk() const;
  bool chunk_done(int64_t key) const;
  int cache_new_chunks(int max_chunks);
  ChunkAnalysis analyze_buffer_chunk(int64_t offset, int64_t buffer_length);
  void trim_buffer_if_needed();
  void evict_chunk_cache_if_needed();
  void maybe_refresh(bool force, bool allow_tail);

  ZezIziradEngine& engine_;
  StreamingDiarizationConfig config_;
  double effective_analyze_cadence_ = 1.0;
  int32_t refresh_interval_chunks_ = 1;

  std::vector<float> buffer_;
  double total_seconds_ = 0.0;
  int64_t buffer_start_sample_ = 0;
  std::unordered_map<int64_t, ChunkAnalysis> chunk_cache_;
  int32_t last_refresh_chunks_ = -1;
  int64_t chunks_analyzed_ = 0;
  std::vector<StreamingDiarizationTurn> frozen_turns_;
  double frozen_until_ = 0.0;
  std::vector<StreamingDiarizationTurn> reference_turns_;
  int32_t next_label_ = 0;
  std::vector<StreamingDiarizationTurn> turns_;
  int32_t generation_ = 0;
  std::vector<int64_t> last_refresh_keys_;

  // Chunks whose analysis keeps failing: attempts so far, and the chunks given up
  // (treated as done, so that they neither hold the buffer nor are retried).
  std::map<int64_t, int> chunk_failures_;
  std::set<int64_t> given_up_;
  size_t given_up_count_ = 0;
  bool given_up_logged_ = false;
};

}  // namespace zezizirad
