#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace quillet {

// One stretch of speech cut out of a stream: 16 kHz mono samples, a whole number of
// 30 ms frames, and the time of its first sample in seconds from the stream's start.
struct SpeechPhrase {
  std::vector<float> samples;
  double start = 0;

  double end() const { return start + static_cast<double>(samples.size()) / 16000.0; }
  bool operator==(const SpeechPhrase&) const = default;
};

// Cuts a continuous 16 kHz mono stream into phrases by frame energy against a tracked
// noise floor. Not thread-safe: push and flush from one thread; onPhrase runs inside them.
class PhraseSegmenter {
 public:
  static constexpr int rate = 16000;
  static constexpr std::size_t kFrame = 480;

  explicit PhraseSegmenter(std::function<void(SpeechPhrase)> onPhrase);

  // Processes every whole frame the samples complete.
  void push(const float* samples, std::size_t count);
  void push(const std::vector<float>& samples) { push(samples.data(), samples.size()); }

  // Ends the stream: pads and processes the incomplete frame, then closes the open phrase.
  void flush();

  // Length of the audio pushed so far, in seconds (padding of a flush included).
  double seconds() const;

  float noise_floor() const { return noise_floor_; }
  std::int64_t frame_index() const { return frame_index_; }

 private:
  // The open phrase; its frames are kept back to back in one buffer.
  struct Speech {
    std::int64_t start_frame = 0;
    std::vector<float> samples;
    int voiced = 0;
    int silent_run = 0;
    std::size_t frames() const { return samples.size() / kFrame; }
  };

  void process_frame(const float* frame);
  void close();

  std::function<void(SpeechPhrase)> on_phrase_;
  std::vector<float> pending_;
  std::int64_t frame_index_ = 0;
  float noise_floor_ = 0.004f;
  // The most recent frames while no phrase is open: a ring of up to 10 frames.
  std::vector<float> preroll_;
  std::size_t preroll_first_ = 0;  // slot of the oldest frame
  std::size_t preroll_count_ = 0;
  std::optional<Speech> speech_;
  // The buffer of the last closed phrase, reused by the next one.
  std::vector<float> spare_;
};

}  // namespace quillet
