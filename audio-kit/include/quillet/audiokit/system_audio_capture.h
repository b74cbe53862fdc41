// Records everything the machine plays and delivers it as 16 kHz mono frames.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillet/platform/executor.h"
#include "quillet/platform/system_audio.h"

namespace quillet::audiokit {

class CaptureError : public std::exception {
 public:
  enum class Kind { device, permissionDenied };

  static CaptureError device(std::string text) { return CaptureError(Kind::device, std::move(text)); }
  static CaptureError permissionDenied() { return CaptureError(Kind::permissionDenied, {}); }

  Kind kind() const { return kind_; }
  // "device_error" or "permission_denied".
  std::string code() const;
  // The user text: the device text, or what to do about a denied permission.
  std::string message() const;
  // The case and its text, as logged: device("...") or permissionDenied.
  std::string description() const;
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  CaptureError(Kind kind, std::string text);
  Kind kind_;
  std::string text_;
  std::string what_;
};

// One capture: start() it, take frames from onFrame/onLevel (on the capture queue), and
// call rebuild() whenever restartHandler (on the main loop) asks for it. While the
// recording delivers nothing, silence keeps the frames in pace with the clock. start(),
// stop() and rebuild() are called from one thread of the owner's, never from the capture
// queue. Destroying the capture stops it.
class SystemAudioCapture {
 public:
  // `main` runs the default-output notifications, their debounce and rebuild retries.
  // `backend` records the default output; `queue` runs the audio path and its callbacks.
  SystemAudioCapture(platform::Executor& main, std::unique_ptr<platform::SystemAudioBackend> backend,
                     std::shared_ptr<platform::Executor> queue);
  // PulseAudio, on a queue of its own labelled "com.quillet.audiohelper.capture".
  explicit SystemAudioCapture(platform::Executor& main);
  ~SystemAudioCapture();
  SystemAudioCapture(const SystemAudioCapture&) = delete;
  SystemAudioCapture& operator=(const SystemAudioCapture&) = delete;

  // Starts capturing; does nothing when already running. Throws CaptureError.
  void start();
  // Stops capturing and lets go of the recording.
  void stop();
  // Re-creates the recording after the default output changed (or was lost). Failures
  // are logged and retried 1 s later through restartHandler; the fifth in a row gives up
  // and reports through onFailed, saying whether the output changed or the connection to
  // the sound server was lost. Never throws.
  void rebuild();

  bool isRunning() const;

  // Each frame: 1600 samples as 32-bit little-endian floats (6400 bytes).
  std::function<void(const std::vector<uint8_t>& frame)> onFrame;
  // Each frame's level (root mean square), just before the frame.
  std::function<void(float level)> onLevel;
  // The final failure of a rebuild, on the thread that called rebuild().
  std::function<void(const std::string& message)> onFailed;
  // Asks the owner to call rebuild(); runs on the main loop.
  std::function<void()> restartHandler;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillet::audiokit
