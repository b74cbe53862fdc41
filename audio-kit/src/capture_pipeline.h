// The audio path of a capture, on its queue: mix to mono, convert to 16 kHz, cut frames of
// 1600 samples with their level, and pad with silence while the recording is quiet.
//
// Blocks come every few milliseconds and most cannot finish a frame: their mono samples
// wait, and the converter runs only once a frame could be complete. Frames still leave with
// the block that completes them, but the converter's code and tables are brought into the
// cache a few times per frame instead of once per block.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "quillet/platform/resampler.h"
#include "quillet/platform/status.h"
#include "quillet/platform/system_audio.h"

namespace quillet::audiokit {

class CapturePipeline {
 public:
  static constexpr int64_t kFrame = 1600;
  static constexpr int64_t kRate = 16000;
  static constexpr int64_t kQuietNs = 250'000'000;  // no audio for this long: pad
  static constexpr int64_t kSlack = 3200;            // pad down to this many samples behind

  std::function<void(const std::vector<uint8_t>&)> onFrame;
  std::function<void(float)> onLevel;
  // Logs a converter failure.
  std::function<void(const std::string&)> onError;

  // Prepares for a recording at `inputRate`. Without `keepPending` the samples not yet cut
  // into frames are dropped. With it (a rebuild after a device change) nothing recorded is
  // lost: a converter for the same rate carries on, and one for another rate first hands
  // over what its filter still holds. Fails when the rate cannot be converted.
  platform::Status configure(double inputRate, bool keepPending);

  // Drops the converter and the pending samples.
  void clear();

  // Restarts the sample clock at `nowNs` (uptime in nanoseconds).
  void resetClock(int64_t nowNs);

  // One block of recorded audio, at `nowNs`.
  void handleInput(const std::vector<platform::AudioBuffer>& buffers, int64_t nowNs);

  // Emits whole frames of silence while the recording has been quiet for 250 ms or more,
  // until the stream is within 3200 samples of the clock.
  void padIfSilent(int64_t nowNs);

  // Converted samples not yet cut into a frame.
  size_t pendingSamples() const { return pending_.size(); }
  int64_t emittedSamples() const { return emitted_; }
  bool hasConverter() const { return converter_ != nullptr; }

 private:
  // Converts the mono samples waiting for the converter.
  void convertWaiting();
  void emitFrames();

  std::unique_ptr<platform::Resampler> converter_;
  double converterRate_ = 0;
  double held_ = 0;   // what the converter held after its last call, in output samples
  double ratio_ = 1;  // the converter's output samples per input sample
  std::vector<float> mono_;     // mixed, waiting for the converter
  std::vector<float> pending_;  // converted, not yet cut
  std::vector<uint8_t> frame_;
  int64_t clockStart_ = 0;
  int64_t emitted_ = 0;
  int64_t lastDataAt_ = 0;
};

}  // namespace quillet::audiokit
