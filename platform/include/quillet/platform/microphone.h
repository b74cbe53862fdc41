// Recording the default input (the microphone) at its own format, shaped like the system
// audio backend: open, then deliver blocks to a queue until closed.
#pragma once

#include <memory>
#include <string>

#include "quillet/platform/executor.h"
#include "quillet/platform/status.h"
#include "quillet/platform/system_audio.h"

namespace quillet::platform {

class MicrophoneBackend {
 public:
  virtual ~MicrophoneBackend() = default;

  // Finds the default input and fills in its format (32-bit float samples, its rate and
  // channel count, interleaved).
  virtual Status open(AudioFormat* format) = 0;

  // Starts delivering audio: each block goes to `onInput` as a task on `queue`.
  // kPermissionDenied when the sound server refuses the recording.
  virtual Status startIO(Executor& queue, InputHandler onInput) = 0;

  // Stops the recording; blocks already posted to the queue still run. Safe to call when
  // nothing is open.
  virtual void close() = 0;
};

// The PulseAudio backend: a record stream on the default source. `server` as for
// makePulseSystemAudio.
std::unique_ptr<MicrophoneBackend> makePulseMicrophone(std::string server = {});

}  // namespace quillet::platform
