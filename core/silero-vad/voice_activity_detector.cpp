/*
 * Turns arbitrary-sized blocks of audio into hops of fixed length and runs a small open, grow and
 * close state machine on them. Blocks are converted to 16 kHz and queued in `pending_audio`; whole
 * hops then go to `process_audio_chunk`, which updates the look-behind ring, gets a smoothed
 * probability and edits the last entry of `segments`. `start()` must come before
 * `process_audio()`, which ignores audio while inactive, whereas `flush()` activates the detector
 * for its own call. The model is shared by the process, but the recurrent state passed to it
 * belongs to one detector.
 */
#include "silero-vad/voice_activity_detector.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace larkspur {

namespace {

constexpr int kSampleRate = 16000;
constexpr int kModelWindowMs = 32;
constexpr float kModelThreshold = 0.5f;
// Equals one model window: 16,000 samples a second times 32 ms is 512 samples.
constexpr int kMaxHop = 512;

// Serialises every run of the shared model.
std::mutex& model_mutex() {
  static std::mutex mutex;
  return mutex;
}

float seconds(uint64_t samples) {
  return static_cast<float>(samples) / static_cast<float>(kSampleRate);
}

}  // namespace

SileroVad& VoiceActivityDetector::shared_model() {
  // Made once per process, also when detectors are built on several threads at once,
  // and kept until the process ends.
  static SileroVad* const model = new SileroVad(kSampleRate, kModelWindowMs, kModelThreshold);
  return *model;
}

VoiceActivityDetector::VoiceActivityDetector(float threshold_value, int window_count, int hop,
                                             size_t look_behind, size_t max_segment)
    : threshold(threshold_value),
      window_size(window_count),
      hop_size(hop),
      look_behind_sample_count(look_behind),
      max_segment_samples(max_segment) {
  // The checks run before the shared model is touched, so bad settings throw without creating it.
  if (window_size < 1) {
    throw std::invalid_argument("Voice activity window count must be at least 1, got " +
                                std::to_string(window_size));
  }
  if (hop_size < 1 || hop_size > kMaxHop) {
    throw std::invalid_argument("Voice activity hop size must be from 1 to 512 samples, got " +
                                std::to_string(hop_size));
  }
  // A ring at least one hop long can take a whole hop, and its size is never zero, which the
  // modulo in `process_audio_chunk` relies on.
  if (look_behind_sample_count < static_cast<size_t>(hop_size)) {
    throw std::invalid_argument("Voice activity look-behind of " +
                                std::to_string(look_behind_sample_count) +
                                " samples is shorter than a hop of " + std::to_string(hop_size));
  }
  model_state_ = shared_model().make_state();
  probabilities.assign(static_cast<size_t>(window_size), 0.0f);
  look_behind_buffer.assign(look_behind_sample_count, 0.0f);
}

void VoiceActivityDetector::start() {
  ++start_count;
  is_active = true;
  samples_processed = 0;
  segments.clear();
  current_segment_audio.clear();
  pending_audio.clear();
  look_behind_buffer.resize(look_behind_sample_count, 0.0f);
  probabilities.resize(static_cast<size_t>(window_size), 0.0f);
  probability_index = 0;
  is_voice_active = false;
}

void VoiceActivityDetector::close_open_segment() {
  // Closing twice is harmless: a segment that is already complete keeps its data and its
  // `just_updated` mark.
  if (!is_voice_active || segments.empty()) return;
  VoiceActivitySegment& last = segments.back();
  if (last.is_complete) return;
  last.audio_data = current_segment_audio;
  last.audio_data.shrink_to_fit();
  last.end_time = seconds(samples_processed);
  last.is_complete = true;
  last.just_updated = true;
}

void VoiceActivityDetector::stop() {
  is_active = false;
  close_open_segment();
}

void VoiceActivityDetector::flush(const float* audio, size_t count, int sample_rate) {
  is_active = true;
  if (audio != nullptr && count != 0) process_audio(audio, count, sample_rate);
  is_active = false;
  close_open_segment();
}

void VoiceActivityDetector::clear_completed_segment_audio_data() {
  // Entries stay in the vector with their times and flags, so indices into `segments` remain
  // valid; only the samples are dropped.
  for (VoiceActivitySegment& segment : segments) {
    if (segment.is_complete) {
      segment.audio_data.clear();
      segment.audio_data.shrink_to_fit();
    }
  }
}

void VoiceActivityDetector::process_audio(const float* audio, size_t count, int sample_rate) {
  if (!is_active) return;
  // Marks are cleared once per call, not per hop, so a segment that opens and closes within one
  // block is still marked afterwards. An empty block clears them too.
  for (VoiceActivitySegment& segment : segments) segment.just_updated = false;
  if (audio == nullptr || count == 0 || sample_rate <= 0) return;
  if (sample_rate == kSampleRate) {
    pending_audio.insert(pending_audio.end(), audio, audio + count);
  } else {
    std::vector<float> resampled = resample_audio(std::vector<float>(audio, audio + count),
                                                  static_cast<float>(sample_rate),
                                                  static_cast<float>(kSampleRate));
    pending_audio.insert(pending_audio.end(), resampled.begin(), resampled.end());
  }
  const size_t hop = static_cast<size_t>(hop_size);
  size_t offset = 0;
  // A remainder shorter than a hop waits for the next call. With a hop of 512, 100 samples left
  // over plus 1,000 new ones give two hops and leave 76.
  while (pending_audio.size() - offset >= hop) {
    process_audio_chunk(pending_audio.data() + offset, hop);
    offset += hop;
  }
  // Erasing once after the loop moves the remainder a single time and keeps the pointers handed to
  // `process_audio_chunk` valid while it runs.
  pending_audio.erase(pending_audio.begin(), pending_audio.begin() + static_cast<std::ptrdiff_t>(offset));
}

float VoiceActivityDetector::hop_probability(const float* samples, size_t count) {
  float probability = 0.0f;
  {
    // The lock covers only the model run, so detectors on other threads wait for that and not for
    // the segment bookkeeping.
    std::lock_guard<std::mutex> lock(model_mutex());
    shared_model().predict(model_state_, samples, count, &probability, nullptr);
  }
  return probability;
}

void VoiceActivityDetector::process_audio_chunk(const float* samples, size_t count) {
  samples_processed += count;

  // The look-behind buffer is a ring: the hop overwrites the oldest samples in place.
  const size_t size = look_behind_buffer.size();
  const size_t keep = std::min(count, size);
  const float* newest = samples + (count - keep);
  // The copy splits where the ring wraps. With a ring of 6, a start of 4 and a hop of 4, two
  // samples go to slots 4 and 5, two to slots 0 and 1, and the start becomes 2.
  const size_t first = std::min(keep, size - look_behind_start);
  std::copy(newest, newest + first, look_behind_buffer.begin() + static_cast<std::ptrdiff_t>(look_behind_start));
  std::copy(newest + first, newest + keep, look_behind_buffer.begin());
  look_behind_start = (look_behind_start + keep) % size;

  // With a threshold of zero or less the model is not run and this value of 1 counts as voice.
  float m = 1.0f;
  if (threshold > 0.0f) {
    probabilities[static_cast<size_t>(probability_index)] = hop_probability(samples, count);
    probability_index = (probability_index + 1) % window_size;
    float sum = 0.0f;
    for (float p : probabilities) sum += p;
    // Divides by the full window even while it still holds initial zeros, which delays the first
    // opening: with a window of 4 and hops of 0.9, the averages run 0.225, 0.45, 0.675.
    m = sum / static_cast<float>(window_size);
  }

  if (max_segment_samples != 0) {
    const size_t limit = (2 * max_segment_samples) / 3;
    const size_t held = current_segment_audio.size();
    // The factor starts near zero just past the limit, which forces a close. For a maximum of
    // 240,000 the limit is 160,000; at 160,256 held samples the factor is 0.0016, so an average of
    // 0.9 drops to about 0.0014. The `limit > 0` test avoids dividing by zero when the maximum is
    // 1.
    if (limit > 0 && held > limit) {
      m = m * static_cast<float>(held - limit) / static_cast<float>(limit);
    }
  }

  const bool voice = m > threshold;
  // While a segment is open its audio_data equals current_segment_audio, so a hop is
  // appended to both instead of copying the whole segment again.
  if (voice && is_voice_active) {
    current_segment_audio.insert(current_segment_audio.end(), samples, samples + count);
    VoiceActivitySegment& last = segments.back();
    last.audio_data.insert(last.audio_data.end(), samples, samples + count);
    last.end_time = seconds(samples_processed);
    last.is_complete = false;
    last.just_updated = true;
  } else if (voice) {
    // Capping by `samples_processed` keeps out ring content from before the latest `start()`.
    const size_t take = static_cast<size_t>(
        std::min<uint64_t>(look_behind_sample_count, samples_processed));
    // The newest `take` samples of the ring, oldest first.
    const size_t size = look_behind_buffer.size();
    // Adding `size` before subtracting keeps the unsigned value from wrapping below zero. With a
    // ring of 6, a start of 2 and `take` 6, slots 2 to 5 are copied first, then 0 and 1.
    const size_t from = (look_behind_start + size - take) % size;
    const size_t first = std::min(take, size - from);
    current_segment_audio.assign(look_behind_buffer.begin() + static_cast<std::ptrdiff_t>(from),
                                 look_behind_buffer.begin() + static_cast<std::ptrdiff_t>(from + first));
    current_segment_audio.insert(current_segment_audio.end(), look_behind_buffer.begin(),
                                 look_behind_buffer.begin() + static_cast<std::ptrdiff_t>(take - first));
    // Needs `current_segment_audio` filled first, since it copies the samples and derives the
    // start time from their number.
    on_voice_start();
  } else if (is_voice_active) {
    VoiceActivitySegment& last = segments.back();
    // The hop that ends the voice still belongs to the segment, so `end_time` matches the audio.
    last.audio_data.insert(last.audio_data.end(), samples, samples + count);
    last.end_time = seconds(samples_processed);
    last.is_complete = true;
    last.just_updated = true;
    last.audio_data.shrink_to_fit();
    current_segment_audio.clear();
  }
  // Set last, because the branches above compare the new decision with the previous hop's.
  is_voice_active = voice;
}

void VoiceActivityDetector::on_voice_start() {
  VoiceActivitySegment segment;
  // Room for as long a segment as the last one, so growing it hop by hop rarely moves it;
  // the spare room is given back when the segment closes.
  segment.audio_data.reserve(std::max(current_segment_audio.capacity(), current_segment_audio.size()));
  segment.audio_data = current_segment_audio;
  segment.end_time = seconds(samples_processed);
  // Counts back from the end by the audio held: after 16,000 samples with 8,000 held, the segment
  // runs from 0.5 s to 1.0 s.
  segment.start_time = segment.end_time - seconds(segment.audio_data.size());
  segment.is_complete = false;
  segment.just_updated = true;
  segments.push_back(std::move(segment));
}

}  // namespace larkspur
