#include "quillet/audiokit/system_audio_capture.h"

#include <cmath>

#include "capture_pipeline.h"
#include "quillet/audiokit/audio_kit.h"
#include "quillet/audiokit/log.h"
#include "quillet/platform/serial_queue.h"

namespace quillet::audiokit {

using namespace std::chrono_literals;

CaptureError::CaptureError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) { what_ = message(); }

std::string CaptureError::code() const { return kind_ == Kind::device ? "device_error" : "permission_denied"; }

std::string CaptureError::message() const {
  if (kind_ == Kind::device) return text_;
  return "The sound server refused access to system audio. Check that PulseAudio or PipeWire is running and "
         "lets " +
         AudioKit::config().appName + " record the output's monitor.";
}

std::string CaptureError::description() const {
  return kind_ == Kind::device ? "device(\"" + text_ + "\")" : "permissionDenied";
}

namespace {

constexpr int kMaxRebuildAttempts = 5;
constexpr auto kPadInterval = 100ms;
constexpr auto kDeviceChangeDebounce = 300ms;
constexpr auto kRebuildRetryDelay = 1s;

}  // namespace

struct SystemAudioCapture::Impl : std::enable_shared_from_this<Impl> {
  Impl(SystemAudioCapture& owner, platform::Executor& main, std::unique_ptr<platform::SystemAudioBackend> backend,
       std::shared_ptr<platform::Executor> queue)
      : owner(owner), main(main), backend(std::move(backend)), queue(std::move(queue)) {
    pipeline.onError = [](const std::string& text) { log("Resampler error: " + (text.empty() ? "?" : text)); };
    pipeline.onFrame = [this](const std::vector<uint8_t>& frame) {
      if (this->owner.onFrame) this->owner.onFrame(frame);
    };
    pipeline.onLevel = [this](float level) {
      if (this->owner.onLevel) this->owner.onLevel(level);
    };
  }

  int64_t nowNs() const { return queue->clock().uptime().count(); }

  // On the owner's thread -------------------------------------------------------------
  void makeTapAndDevice(bool keepPending) {
    platform::AudioFormat f;
    if (platform::Status s = backend->open(&f); !s.ok()) throw CaptureError::device(s.message());
    opened = true;
    format.sampleRate = f.sampleRate > 0 ? f.sampleRate : 48000;
    format.channels = f.channels == 0 ? 1 : f.channels;
    format.interleaved = f.interleaved;
    platform::Status configured;
    platform::runAndWait(*queue, [&] { configured = pipeline.configure(format.sampleRate, keepPending); });
    if (!configured.ok()) throw CaptureError::device("Could not convert the tap audio format (" + configured.message() + ").");
  }

  void startPadTimer() {
    padTimer.cancel();
    platform::runAndWait(*queue, [&] { pipeline.resetClock(nowNs()); });
    padTimer = queue->repeat(kPadInterval, 0ms, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->pipeline.padIfSilent(self->nowNs());
    });
  }

  void startIO() {
    platform::Status s = backend->startIO(*queue, [weak = weak_from_this()](const std::vector<platform::AudioBuffer>& b) {
      if (auto self = weak.lock()) self->pipeline.handleInput(b, self->nowNs());
    });
    if (s.code() == platform::Status::Code::kPermissionDenied) throw CaptureError::permissionDenied();
    if (!s.ok()) throw CaptureError::device(s.message());
  }

  // Closes the recording. Blocks it already handed to the queue still run first; with
  // `keepCaptured` what they leave pending stays for the next recording.
  void teardown(bool keepCaptured) {
    backend->close();
    opened = false;
    platform::runAndWait(*queue, [&] {
      if (!keepCaptured) pipeline.clear();
    });
  }

  void installDeviceListener() {
    if (listenerInstalled) return;
    listenerInstalled = true;
    backend->watchDefaultOutput(main, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->onDefaultOutputChanged();
    });
  }

  // On the main loop -----------------------------------------------------------------
  void onDefaultOutputChanged() {
    const uint64_t seq = ++deviceChangeSeq;
    main.postAfter(kDeviceChangeDebounce, [weak = weak_from_this(), seq] {
      auto self = weak.lock();
      if (self && self->deviceChangeSeq == seq && self->owner.restartHandler) self->owner.restartHandler();
    });
  }

  SystemAudioCapture& owner;
  platform::Executor& main;
  std::unique_ptr<platform::SystemAudioBackend> backend;
  std::shared_ptr<platform::Executor> queue;
  CapturePipeline pipeline;  // capture queue only

  // Owner's thread.
  platform::AudioFormat format;
  std::atomic<bool> running{false};
  bool recovering = false;
  int recoverAttempts = 0;
  bool opened = false;
  bool listenerInstalled = false;
  platform::TimerHandle padTimer;

  uint64_t deviceChangeSeq = 0;  // main loop only
};

SystemAudioCapture::SystemAudioCapture(platform::Executor& main, std::unique_ptr<platform::SystemAudioBackend> backend,
                                       std::shared_ptr<platform::Executor> queue)
    : impl_(std::make_shared<Impl>(*this, main, std::move(backend), std::move(queue))) {}

SystemAudioCapture::SystemAudioCapture(platform::Executor& main)
    : SystemAudioCapture(main, platform::makePulseSystemAudio(),
                         std::make_shared<platform::SerialQueue>("com.quillet.audiohelper.capture")) {}

SystemAudioCapture::~SystemAudioCapture() {
  impl_->padTimer.cancel();
  impl_->backend->close();
  // Tasks already on the queue hold the capture weakly and end here, not later.
  platform::runAndWait(*impl_->queue, [] {});
}

bool SystemAudioCapture::isRunning() const { return impl_->running; }

void SystemAudioCapture::start() {
  Impl& s = *impl_;
  if (s.running) return;
  s.recovering = false;
  s.recoverAttempts = 0;
  try {
    s.makeTapAndDevice(/*keepPending=*/false);
    s.startPadTimer();
    s.startIO();
  } catch (const CaptureError&) {
    s.padTimer.cancel();
    s.padTimer = {};
    s.teardown(/*keepCaptured=*/false);
    throw;
  }
  s.running = true;
  s.installDeviceListener();
  log("Capture started (" + std::to_string(std::llround(s.format.sampleRate)) + " Hz, " +
      std::to_string(s.format.channels) + " ch, " + (s.format.interleaved ? "interleaved" : "planar") + ")");
}

void SystemAudioCapture::stop() {
  Impl& s = *impl_;
  const bool active = s.running || s.recovering || s.opened;
  s.recovering = false;
  s.recoverAttempts = 0;
  if (!active) return;
  s.padTimer.cancel();
  s.padTimer = {};
  s.teardown(/*keepCaptured=*/false);
  s.running = false;
  log("Capture stopped");
}

void SystemAudioCapture::rebuild() {
  Impl& s = *impl_;
  if (s.running) {
    log("Default output device changed; rebuilding the tap");
  } else if (!s.recovering) {
    return;
  }
  // The pad timer keeps running and the clock is not reset: silence fills the gap.
  s.teardown(/*keepCaptured=*/true);
  s.running = false;
  s.recovering = true;
  try {
    s.makeTapAndDevice(/*keepPending=*/true);
    s.startIO();
  } catch (const CaptureError& error) {
    s.teardown(/*keepCaptured=*/true);
    ++s.recoverAttempts;
    log("Rebuild failed (attempt " + std::to_string(s.recoverAttempts) + " of " + std::to_string(kMaxRebuildAttempts) +
        "): " + error.description());
    if (s.recoverAttempts >= kMaxRebuildAttempts) {
      s.recovering = false;
      s.recoverAttempts = 0;
      s.padTimer.cancel();
      s.padTimer = {};
      if (onFailed) onFailed("System audio couldn't be reopened after the output device changed: " + error.message());
    } else {
      s.main.postAfter(kRebuildRetryDelay, [weak = std::weak_ptr<Impl>(impl_)] {
        auto self = weak.lock();
        if (self && self->owner.restartHandler) self->owner.restartHandler();
      });
    }
    return;
  }
  s.running = true;
  s.recovering = false;
  s.recoverAttempts = 0;
  log("Capture rebuilt (" + std::to_string(std::llround(s.format.sampleRate)) + " Hz)");
}

}  // namespace quillet::audiokit
