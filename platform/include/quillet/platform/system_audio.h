// Recording what the machine plays: a backend the system audio capture drives, and the
// PulseAudio one behind it (a record stream on the default output's monitor).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillet/platform/executor.h"
#include "quillet/platform/status.h"

namespace quillet::platform {

// The recording's own format: 32-bit float samples at this rate and channel count.
struct AudioFormat {
  double sampleRate = 48000;
  uint32_t channels = 1;
  bool interleaved = true;
};

// One block of recorded audio: interleaved in one buffer, or one buffer per channel.
struct AudioBuffer {
  const float* data = nullptr;  // may be null: a buffer without data
  size_t bytes = 0;
  uint32_t channels = 1;  // channels interleaved in this buffer
};
using InputHandler = std::function<void(const std::vector<AudioBuffer>& buffers)>;

// Why the recording has to be rebuilt.
enum class OutputChange {
  kDefaultOutput,  // the default output changed, or the device being recorded vanished
  kServerLost,     // the connection to the sound server was lost (it stopped or restarted)
};

class SystemAudioBackend {
 public:
  virtual ~SystemAudioBackend() = default;

  // Finds the default output and prepares a recording of everything it plays; fills in
  // the recording's format. Failures carry a sentence for the user.
  virtual Status open(AudioFormat* format) = 0;

  // Starts delivering audio: each block goes to `onInput` as a task on `queue`.
  // kPermissionDenied when the sound server refuses access.
  virtual Status startIO(Executor& queue, InputHandler onInput) = 0;

  // Starts delivering audio as startIO does, except that `onInput` runs on the recording's
  // own thread as each block arrives, one block at a time, with buffers that are valid only
  // during the call: no block is copied or queued on the way, so the handler keeps what it
  // needs and returns quickly. Once no block has arrived for `quietAfter`, `onQuiet` runs
  // (on the recording's thread, or as a task on `queue` for a backend without a clock of
  // its own), once per quiet spell, so that nobody has to poll while audio flows.
  virtual Status startDirectIO(Executor& queue, InputHandler onInput, Duration quietAfter, Task onQuiet) = 0;

  // Stops the recording and lets go of it; blocks already posted to the queue still run,
  // and once it returns a direct handler is not running and is never called again. Safe to
  // call when nothing is open.
  virtual void close() = 0;

  // From now on, `onChange` runs on `main` whenever the default output changes, and also
  // when the recording is lost (its device vanished or the sound server went away), since
  // each calls for a rebuild; it is told which. Calling it again replaces the callback.
  virtual void watchDefaultOutput(Executor& main, std::function<void(OutputChange)> onChange) = 0;
};

// The PulseAudio backend. `server` names the sound server ("unix:/path"); empty uses the
// usual lookup (PULSE_SERVER, then the user's runtime folder). A server that is not
// running is never started on our behalf.
std::unique_ptr<SystemAudioBackend> makePulseSystemAudio(std::string server = {});

}  // namespace quillet::platform
