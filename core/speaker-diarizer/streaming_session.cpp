/*
 * Diarizes audio that arrives in blocks by analysing overlapping chunks once, caching the results
 * and clustering them again from time to time. Each added block is resampled into buffer_, then at
 * most one new chunk is analysed, used-up audio is trimmed, old cache entries are evicted and a
 * refresh may follow. Chunks are keyed by their first sample counted from the session's start, so
 * keys stay valid when the front of the buffer is dropped. A refresh joins the cached chunks in
 * time order, clusters them and merges the new turns with the frozen ones. end_session works
 * through the backlog and forces a last refresh.
 */
#include "speaker-diarizer/streaming_session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "larkspur-utils/diagnostics.h"
#include "speaker-diarizer/resample.h"

namespace zezizirad {

StreamingDiarizationSession::StreamingDiarizationSession(ZezIziradEngine& engine,
                                                         StreamingDiarizationConfig config)
    : engine_(engine), config_(config) {
  // Zero selects the engine's own chunk step. NaN fails both comparisons and ends in the throw,
  // like a negative value.
  if (config_.analyze_cadence == 0.0) {
    effective_analyze_cadence_ = engine_.chunk_step_sec;
  } else if (config_.analyze_cadence > 0.0 && config_.analyze_cadence <= 10.0) {
    effective_analyze_cadence_ = config_.analyze_cadence;
  } else {
    throw std::runtime_error("StreamingDiarizationConfig::analyze_cadence must be >0 and <=10");
  }
  // The negated test turns NaN into 0 as well as negative values; a cadence of 0 then gives a
  // refresh interval of one chunk.
  if (!(config_.cluster_cadence >= 0.0)) config_.cluster_cadence = 0.0;
  if (!(config_.cluster_window_sec >= 0.0)) config_.cluster_window_sec = 0.0;
  // Converts seconds into chunks: clustering every 5 s with a chunk every 0.5 s means a refresh
  // after 10 new chunks.
  const double quotient = config_.cluster_cadence / effective_analyze_cadence_;
  // Tested before the cast, because converting a double too large for int32_t is undefined.
  if (quotient > static_cast<double>(std::numeric_limits<int32_t>::max())) {
    refresh_interval_chunks_ = std::numeric_limits<int32_t>::max();
  } else {
    const double rounded = std::nearbyint(quotient);
    refresh_interval_chunks_ = rounded < 2.0 ? 1 : static_cast<int32_t>(rounded);
  }
  start_session();
}

void StreamingDiarizationSession::start_session() {
  buffer_.clear();
  buffer_.shrink_to_fit();
  total_seconds_ = 0.0;
  buffer_start_sample_ = 0;
  chunk_cache_.clear();
  chunks_analyzed_ = 0;
  // -1 marks that no refresh has happened yet, which lets the first one skip the interval test.
  last_refresh_chunks_ = -1;
  turns_.clear();
  generation_ = 0;
  frozen_turns_.clear();
  frozen_until_ = 0.0;
  reference_turns_.clear();
  next_label_ = 0;
  last_refresh_keys_.clear();
  chunk_failures_.clear();
  given_up_.clear();
  given_up_count_ = 0;
  given_up_logged_ = false;
}

// May round to 0 for a very small cadence, so callers check for a step below 1 before dividing by
// it.
int64_t StreamingDiarizationSession::step_samples() const {
  return static_cast<int64_t>(std::nearbyint(effective_analyze_cadence_ * engine_.sample_rate));
}

int64_t StreamingDiarizationSession::full_chunk_count() const {
  const int64_t n = static_cast<int64_t>(buffer_.size());
  const int64_t chunk = engine_.chunk_num_samples;
  const int64_t step = step_samples();
  if (step < 1 || chunk < 1 || n < chunk) return 0;
  // With 200000 samples, chunks of 160000 and a step of 16000, this is 40000 / 16000 + 1 = 3
  // chunks, starting at 0, 16000 and 32000.
  return (n - chunk) / step + 1;
}

bool StreamingDiarizationSession::has_tail_chunk() const {
  const int64_t n = static_cast<int64_t>(buffer_.size());
  const int64_t chunk = engine_.chunk_num_samples;
  // True when samples lie beyond the last full chunk: 40000 % 16000 leaves 8000. The modulo needs
  // a step of at least 1, which maybe_refresh checks first.
  return n < chunk || (n - chunk) % step_samples() != 0;
}

bool StreamingDiarizationSession::chunk_done(int64_t key) const {
  // A chunk that was given up counts as done, otherwise trimming could not get past it.
  return chunk_cache_.count(key) != 0 || given_up_.count(key) != 0;
}

std::vector<int64_t> StreamingDiarizationSession::cached_chunk_keys() const {
  std::vector<int64_t> keys;
  for (const auto& entry : chunk_cache_) keys.push_back(entry.first);
  // The cache has no order of its own; the refresh needs the keys in time order and takes its
  // start time from the first.
  std::sort(keys.begin(), keys.end());
  return keys;
}

void StreamingDiarizationSession::add_audio_chunk(const float* samples, uint64_t count,
                                                  int sample_rate) {
  if (samples == nullptr || count == 0) return;
  if (sample_rate < 1)
    throw std::runtime_error("StreamingDiarizationSession: sample_rate must be positive");
  const std::vector<float> block = resample(samples, count, sample_rate, engine_.sample_rate);
  buffer_.insert(buffer_.end(), block.begin(), block.end());
  total_seconds_ += static_cast<double>(count) / static_cast<double>(sample_rate);
  // One chunk per call bounds the work of each block; any backlog waits for later calls or for
  // end_session.
  const int analysed = cache_new_chunks(1);
  trim_buffer_if_needed();
  evict_chunk_cache_if_needed();
  // The partial tail is analysed only if no full chunk was in this call, so a call does not pay
  // for both.
  maybe_refresh(false, analysed == 0);
}

StreamingDiarizationSnapshot StreamingDiarizationSession::snapshot() const {
  return {turns_, generation_};
}

StreamingDiarizationSnapshot StreamingDiarizationSession::end_session() {
  // A negative limit means every full chunk still outstanding.
  cache_new_chunks(-1);
  trim_buffer_if_needed();
  evict_chunk_cache_if_needed();
  maybe_refresh(true, true);
  return snapshot();
}

int StreamingDiarizationSession::cache_new_chunks(int max_chunks) {
  const int64_t sr = engine_.sample_rate, step = step_samples(), chunk = engine_.chunk_num_samples;
  const int64_t n = static_cast<int64_t>(buffer_.size());
  if (sr < 1 || step < 1 || chunk < 1 || n < chunk) return 0;
  const int64_t full = full_chunk_count();
  int analysed = 0;
  for (int64_t k = 0; k < full; ++k) {
    const int64_t key = buffer_start_sample_ + k * step;
    if (chunk_done(key)) continue;
    if (max_chunks >= 0 && analysed >= max_chunks) break;
    ChunkAnalysis analysis;
    try {
      analysis = analyze_buffer_chunk(k * step, n);
    } catch (const std::exception& e) {
      // A chunk that keeps failing is given up after a few attempts: otherwise it would
      // hold the front of the buffer, which then keeps every later sample.
      if (++chunk_failures_[key] < kMaxChunkAttempts) throw;
      chunk_failures_.erase(key);
      given_up_.insert(key);
      ++given_up_count_;
      if (!given_up_logged_) {
        given_up_logged_ = true;
        LARKSPUR_LOG("Speaker diarization skips audio it cannot analyse (chunk at %.2f s failed %d times): %s",
                     static_cast<double>(key) / static_cast<double>(sr), kMaxChunkAttempts, e.what());
      }
      // A given-up chunk does not count towards max_chunks, so the same call can move on to the
      // next one.
      continue;
    }
    chunk_failures_.erase(key);
    chunk_cache_[key] = std::move(analysis);
    ++chunks_analyzed_;
    ++analysed;
  }
  return analysed;
}

ChunkAnalysis StreamingDiarizationSession::analyze_buffer_chunk(int64_t offset, int64_t buffer_length) {
  ChunkAnalysis result;
  const std::vector<float> chunk = ZezIziradEngine::extract_chunk_audio(
      buffer_.data(), buffer_length, offset, engine_.chunk_num_samples, engine_.num_channels);
  result.segmentation = engine_.run_segmentation_ort_single(chunk.data());
  const std::vector<float> mono = ZezIziradEngine::extract_chunk_audio(
      buffer_.data(), buffer_length, offset, engine_.chunk_num_samples, 1);
  // Has to follow segmentation, whose output it takes as input; it also reads a one-channel
  // extract, while segmentation gets the engine's channel count.
  result.embeddings = engine_.run_embedding_ort_single(mono.data(), result.segmentation.data());
  return result;
}

void StreamingDiarizationSession::trim_buffer_if_needed() {
  const int64_t sr = engine_.sample_rate, step = step_samples(), chunk = engine_.chunk_num_samples;
  if (sr < 1 || step < 1 || chunk < 1) return;
  const int64_t n = static_cast<int64_t>(buffer_.size());
  // The most that may be dropped: everything, unless the loop below finds a chunk not yet done,
  // whose samples must stay.
  int64_t safe = n;
  if (n >= chunk) {
    if (chunk_cache_.empty() && given_up_.empty()) {
      safe = 0;
    } else {
      const int64_t full = full_chunk_count();
      for (int64_t k = 0; k < full; ++k) {
        if (!chunk_done(buffer_start_sample_ + k * step)) {
          safe = k * step;
          break;
        }
      }
    }
  }
  // With 10 s chunks and a 1 s cadence, the last 12 s stay in the buffer.
  const int64_t keep = std::llround(std::max(1.0, 2.0 * effective_analyze_cadence_ + engine_.chunk_duration_sec) *
                                    static_cast<double>(sr));
  int64_t drop = std::min(std::max<int64_t>(0, n - keep), safe);
  // Dropping whole steps keeps later chunk starts on the same grid. Off the grid, their keys would
  // no longer match the cache and the same audio would be analysed again.
  drop -= drop % step;
  if (drop <= 0) return;
  buffer_.erase(buffer_.begin(), buffer_.begin() + drop);
  buffer_start_sample_ += drop;
  // Chunks before the buffer are never visited again.
  given_up_.erase(given_up_.begin(), given_up_.lower_bound(buffer_start_sample_));
  chunk_failures_.erase(chunk_failures_.begin(), chunk_failures_.lower_bound(buffer_start_sample_));
}

void StreamingDiarizationSession::evict_chunk_cache_if_needed() {
  if (config_.cluster_window_sec <= 0.0) return;
  const int64_t sr = engine_.sample_rate;
  // With 100 s received, a 30 s window, turns frozen to 60 s and 10 s chunks, this is min(60, 70)
  // - 30 = 30 s. The refresh goes back only two chunk lengths, to 40 s, so eviction leaves a
  // margin.
  const double cutoff_seconds =
      std::max(0.0, std::min(frozen_until_, std::max(0.0, total_seconds_ - config_.cluster_window_sec)) -
                        3.0 * engine_.chunk_duration_sec);
  const int64_t cutoff = sr < 1 ? 0 : std::llround(cutoff_seconds * static_cast<double>(sr));
  std::erase_if(chunk_cache_, [cutoff](const auto& entry) { return entry.first < cutoff; });
}

void StreamingDiarizationSession::maybe_refresh(bool force, bool allow_tail) {
  const int64_t sr = engine_.sample_rate, step = step_samples(), chunk = engine_.chunk_num_samples;
  if (sr < 1 || step < 1 || chunk < 1) return;
  if (!force && last_refresh_chunks_ >= 0 &&
      chunks_analyzed_ - last_refresh_chunks_ < refresh_interval_chunks_)
    return;
  const int64_t started_at = chunks_analyzed_;

  // The zero-padded tail chunk joins this refresh only.
  DiarizationProfile profile;
  bool tail_added = false;
  int64_t tail_key = 0;
  // Takes the tail out again on an early return or an exception. Left in the cache, it would pass
  // for the full chunk with the same key, and the real audio there would not be analysed.
  struct TailGuard {
    std::unordered_map<int64_t, ChunkAnalysis>& cache;
    bool& added;
    int64_t& key;
    ~TailGuard() {
      if (added) cache.erase(key);
    }
  } guard{chunk_cache_, tail_added, tail_key};
  if (allow_tail && has_tail_chunk()) {
    const auto t0 = std::chrono::steady_clock::now();
    const int64_t offset = full_chunk_count() * step;
    ChunkAnalysis tail = analyze_buffer_chunk(offset, static_cast<int64_t>(buffer_.size()));
    profile.tail_analysis_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    tail_key = buffer_start_sample_ + offset;
    // If the key is already cached, emplace keeps the existing entry and tail_added stays false,
    // so the guard leaves that entry alone.
    tail_added = chunk_cache_.emplace(tail_key, std::move(tail)).second;
  }

  std::vector<int64_t> keys = cached_chunk_keys();
  if (config_.cluster_window_sec > 0.0) {
    const double from = std::max(
        0.0, std::min(frozen_until_, std::max(0.0, total_seconds_ - config_.cluster_window_sec)) -
                 2.0 * engine_.chunk_duration_sec);
    const int64_t min_key = std::llround(from * static_cast<double>(sr));
    std::erase_if(keys, [min_key](int64_t k) { return k < min_key; });
  }
  if (keys.empty()) return;

  std::vector<float> segmentations, embeddings;
  for (int64_t key : keys) {
    const ChunkAnalysis& a = chunk_cache_.at(key);
    segmentations.insert(segmentations.end(), a.segmentation.begin(), a.segmentation.end());
    embeddings.insert(embeddings.end(), a.embeddings.begin(), a.embeddings.end());
  }
  // The tail's data has been copied by now; clearing the flag stops the guard from erasing a
  // second time.
  if (tail_added) {
    chunk_cache_.erase(tail_key);
    tail_added = false;
  }

  // An exception here leaves the turns, the generation and the refresh counters as the previous
  // refresh set them.
  const std::vector<DiarizationSegment> segments = engine_.cluster_and_decode(
      segmentations, embeddings, static_cast<int>(keys.size()), profile, effective_analyze_cadence_,
      static_cast<double>(keys.front()) / static_cast<double>(sr));
  std::vector<StreamingDiarizationTurn> turns;
  turns.reserve(segments.size());
  for (const DiarizationSegment& s : segments) turns.push_back({s.start, s.end, s.speaker});
  relabel_active_turns(turns);
  merge_frozen_and_active_turns(std::move(turns));
  ++generation_;
  // Tail analysis does not raise the chunk count, so the next interval is measured in full chunks
  // only.
  last_refresh_chunks_ = static_cast<int32_t>(std::min<int64_t>(started_at, std::numeric_limits<int32_t>::max()));
  last_refresh_keys_ = std::move(keys);
  // Repeated because merging may have moved frozen_until_, on which the cutoff depends.
  evict_chunk_cache_if_needed();
}

}  // namespace zezizirad
