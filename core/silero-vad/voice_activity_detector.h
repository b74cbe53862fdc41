// Cuts a stream's audio into speech segments with the Silero voice-activity model.
//
// The detector steps through 16 kHz audio in hops, averages the latest hop
// probabilities and opens a segment when the average rises above the threshold (taking
// some audio from before that moment with it), grows it while the average stays above,
// and closes it when the average falls back or the length rule cuts it. Its owner
// serialises every call on one detector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "silero-vad/resample.h"
#include "silero-vad/silero_vad.h"

namespace larkspur {

struct VoiceActivitySegment {
  std::vector<float> audio_data;  // 16 kHz samples from start_time to end_time
  float start_time = 0.0f;        // seconds since the latest start()
  float end_time = 0.0f;
  bool is_complete = false;
  bool just_updated = false;
};

class VoiceActivityDetector {
 public:
  // Throws std::invalid_argument for a window count below 1, a hop outside 1..512 or a
  // look-behind shorter than a hop.
  VoiceActivityDetector(float threshold, int window_size, int hop_size,
                        size_t look_behind_sample_count, size_t max_segment_samples);
  ~VoiceActivityDetector() = default;
  VoiceActivityDetector(const VoiceActivityDetector&) = delete;
  VoiceActivityDetector& operator=(const VoiceActivityDetector&) = delete;

  void start();
  void stop();
  void deactivate() { is_active = false; }
  void process_audio(const float* audio, size_t count, int sample_rate);
  void flush(const float* audio, size_t count, int sample_rate);
  void clear_completed_segment_audio_data();

  // One hop of 16 kHz samples; `process_audio` calls it for every whole hop.
  void process_audio_chunk(const float* samples, size_t count);
  void on_voice_start();

  // The model shared by every detector of the process, made on first use.
  static SileroVad& shared_model();

  const float threshold;
  const int window_size;
  const int hop_size;
  const size_t look_behind_sample_count;
  const size_t max_segment_samples;

  bool is_active = false;
  std::vector<float> probabilities;
  int probability_index = 0;
  std::vector<VoiceActivitySegment> segments;
  uint64_t samples_processed = 0;
  std::vector<float> current_segment_audio;
  std::vector<float> look_behind_buffer;  // a ring; its oldest sample at look_behind_start
  size_t look_behind_start = 0;
  std::vector<float> pending_audio;
  bool is_voice_active = false;
  uint64_t start_count = 0;  // how often start() ran: tells one active period from the next

 private:
  void close_open_segment();
  float hop_probability(const float* samples, size_t count);

  SileroVadState model_state_;  // this detector's own recurrent state and context
};

}  // namespace larkspur
