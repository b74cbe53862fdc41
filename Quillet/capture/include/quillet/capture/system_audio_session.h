// The capture coordinator's handle on system audio (the "them" stream): asks the capture
// permission before every start, bounds a start that waits for it by a time-out that a
// stop cancels, gives every start exactly one result on the main loop, passes frames and
// levels straight through, rebuilds the capture when the default output changes and reports
// once when it cannot be reopened. All its state lives on one serial queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillet/audiokit/capture_permission.h"
#include "quillet/platform/executor.h"
#include "quillet/platform/system_audio.h"
#include "quillet/speech/transcription_engine.h"

namespace quillet {

// The permission to record system audio, as the session asks it.
class CapturePermission {
 public:
  using Status = audiokit::AudioCapturePermission::Status;
  virtual ~CapturePermission() = default;
  virtual Status status() const = 0;
  // Calls `answer` once, on any thread, possibly before returning.
  virtual void request(std::function<void(bool)> answer) = 0;
};

// The platform's permission (always authorized on Linux).
std::shared_ptr<CapturePermission> systemCapturePermission();

struct SystemAudioSessionConfig {
  platform::Executor* main = nullptr;  // completions and failures run here
  // The session's own queue; the application's is labelled "com.quillet.desktop.systemaudio".
  std::shared_ptr<platform::Executor> queue;
  // Where the capture's audio path and its frame and level callbacks run.
  std::shared_ptr<platform::Executor> captureQueue;
  std::unique_ptr<platform::SystemAudioBackend> backend;
  std::shared_ptr<CapturePermission> permission;
  LogFunction log;
};

class SystemAudioSession {
 public:
  static constexpr platform::Duration kPermissionTimeout = std::chrono::seconds(110);

  struct StartError {
    enum class Kind { device, permissionDenied, permissionTimeout };
    Kind kind = Kind::device;
    std::string message;  // the whole user text of `device`
    friend bool operator==(const StartError&, const StartError&) = default;
  };
  // None on success.
  using Completion = std::function<void(std::optional<StartError>)>;

  explicit SystemAudioSession(SystemAudioSessionConfig config);
  // The application's session: PulseAudio, the platform's permission, its own queues.
  explicit SystemAudioSession(platform::Executor& main, LogFunction log);
  // Stops the capture and answers a waiting start ("Stopped before it started").
  ~SystemAudioSession();
  SystemAudioSession(const SystemAudioSession&) = delete;
  SystemAudioSession& operator=(const SystemAudioSession&) = delete;

  // Set once, before the first start. Frames (1600 samples, 6400 little-endian bytes) and
  // levels run on the capture queue; failures on the main loop.
  std::function<void(const std::vector<std::uint8_t>& frame)> onFrame;
  std::function<void(float level)> onLevel;
  std::function<void(const std::string& message)> onFailed;

  // Both return at once; the work runs on the session queue. Callable from any thread.
  // `beforeCapture`, when given, runs on the session queue just before this start's capture
  // begins: after every earlier stop, whose frames have all been delivered by then, and
  // before the first frame of this run. It does not run when the start fails or is stopped.
  void start(Completion completion, std::function<void()> beforeCapture = nullptr);
  void stop();
  // True while the capture runs; readable from any thread.
  bool running() const;

 private:
  struct Core;
  std::shared_ptr<platform::Executor> queue_;
  std::shared_ptr<platform::Executor> captureQueue_;
  std::shared_ptr<Core> core_;
  bool wired_ = false;  // the callbacks were handed to the core
};

}  // namespace quillet
