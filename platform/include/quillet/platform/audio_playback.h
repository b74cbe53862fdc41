// Playing sound: an output stream of mono 32-bit float samples at one rate on one device,
// and the list of devices that can play. Backed by PulseAudio playback streams on sinks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillet/platform/status.h"

namespace quillet::platform {

// A device that plays sound: its id (the sound server's sink index) and a name for people
// ("Unknown" when the device gives none).
struct PlaybackDevice {
  uint32_t id = 0;
  std::string name;
  bool operator==(const PlaybackDevice&) const = default;
};

// One running output for one rate and one device. Destroying it stops what is playing and
// lets the stream go; `done` callbacks still pending run with OK before it returns.
class PlaybackOutput {
 public:
  virtual ~PlaybackOutput() = default;

  // The stream's playback clock in microseconds: how far the device has played. None while
  // the server has not reported one yet. A running output's clock advances with real time.
  virtual std::optional<int64_t> renderTime() = 0;

  // Queues `count` samples (copied) after those already queued. `done` runs exactly once, on
  // a thread of the backend: with OK once they have played or were dropped by stopPlayer(),
  // with a failure when the output is lost before that (the device or the server went away).
  // `done` must not call back into this output.
  virtual void schedule(const float* samples, size_t count, std::function<void(Status)> done) = 0;

  // Drops everything queued or playing at once; their `done` callbacks run with OK.
  virtual void stopPlayer() = 0;
};

class AudioPlayback {
 public:
  virtual ~AudioPlayback() = default;

  // Starts an output at `sampleRate` (1 to 384000 Hz) on the device with that id, or on the
  // default device. On failure returns null and sets `error` to a sentence for the user (no
  // sound server, no such device, a refused stream).
  virtual std::unique_ptr<PlaybackOutput> start(int32_t sampleRate, std::optional<uint32_t> device,
                                                Status* error) = 0;

  // The devices that play sound, in the server's order; empty when it cannot be asked.
  virtual std::vector<PlaybackDevice> devices() = 0;
};

// The PulseAudio backend: each output is a playback stream with a connection of its own.
// `server` names the sound server ("unix:/path"); empty uses the usual lookup
// (PULSE_SERVER, then the user's runtime folder). A server that is not running is never
// started on our behalf.
std::shared_ptr<AudioPlayback> makePulsePlayback(std::string server = {});

}  // namespace quillet::platform
