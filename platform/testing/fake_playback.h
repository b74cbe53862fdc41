// An audio output for tests: it records what it is asked to start and play, and plays as
// the test says (at once, when told, or never rendering at all).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quillet/platform/audio_playback.h"

namespace quillet::platform::testing {

class FakePlayback final : public AudioPlayback, public std::enable_shared_from_this<FakePlayback> {
 public:
  struct Start {
    int32_t sampleRate;
    std::optional<uint32_t> device;
  };
  struct Buffer {
    std::vector<float> samples;
    int32_t sampleRate;
  };

  // What outputs do. Change before or while they run.
  void setDevices(std::vector<PlaybackDevice> devices);
  void setRendering(bool rendering);         // false: the clock never advances
  void setPlaysAtOnce(bool atOnce);          // false: buffers wait for finishPlaying()
  void setStartFailure(std::optional<std::string> message);

  // Ends the buffers waiting to play with `status`; returns how many.
  size_t finishPlaying(Status status = Status::success());
  // Blocks until `count` buffers were scheduled in all (real time, at most `seconds`).
  bool waitForScheduled(size_t count, double seconds = 10);

  std::vector<Start> starts() const;
  std::vector<Buffer> played() const;  // every scheduled buffer, in order
  size_t stops() const;                // stopPlayer() calls
  size_t liveOutputs() const;

  std::unique_ptr<PlaybackOutput> start(int32_t sampleRate, std::optional<uint32_t> device, Status* error) override;
  std::vector<PlaybackDevice> devices() override;

 private:
  class Output;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<PlaybackDevice> devices_;
  bool rendering_ = true;
  bool atOnce_ = true;
  std::optional<std::string> startFailure_;
  std::vector<Start> starts_;
  std::vector<Buffer> played_;
  std::vector<std::function<void(Status)>> waiting_;
  size_t stops_ = 0;
  size_t live_ = 0;
  int64_t clock_ = 0;
};

}  // namespace quillet::platform::testing
