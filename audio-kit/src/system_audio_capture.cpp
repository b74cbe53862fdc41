#include "quillet/audiokit/system_audio_capture.h"

#include <algorithm>
#include <cmath>
#include <mutex>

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
  // A frame cut from the audio, waiting to be handed to the owner on the capture queue.
  struct Frame {
    float level = 0;
    std::vector<uint8_t> bytes;
  };

  Impl(SystemAudioCapture& owner, platform::Executor& main, std::unique_ptr<platform::SystemAudioBackend> backend,
       std::shared_ptr<platform::Executor> queue)
      : owner(owner), main(main), backend(std::move(backend)), queue(std::move(queue)) {
    pipeline.onError = [](const std::string& text) { log("Resampler error: " + (text.empty() ? "?" : text)); };
    // The pipeline runs under audioMu, on the recording's thread or the capture queue; its
    // frames wait in `ready` until the capture queue hands them over, in the order cut.
    pipeline.onLevel = [this](float level) { pendingLevel = level; };
    pipeline.onFrame = [this](const std::vector<uint8_t>& bytes) {
      Frame frame;
      if (!spare.empty()) {
        frame = std::move(spare.back());
        spare.pop_back();
      }
      frame.level = pendingLevel;
      frame.bytes.assign(bytes.begin(), bytes.end());
      ready.push_back(std::move(frame));
    };
  }

  int64_t nowNs() const { return queue->clock().uptime().count(); }

  // Runs `step` on the pipeline (from any thread) and hands the frames it cut to the owner:
  // at once when called on the capture queue, else by one task on it.
  template <typename Step>
  void withPipeline(Step&& step) {
    bool post = false;
    {
      std::lock_guard lock(audioMu);
      step(pipeline);
      if (!ready.empty() && !handoverPosted && !queue->isCurrent()) post = handoverPosted = true;
    }
    if (queue->isCurrent()) {
      handOver();
    } else if (post) {
      queue->post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->handOver();
      });
    }
  }

  // On the capture queue: the owner gets every frame cut so far, level first.
  void handOver() {
    {
      std::lock_guard lock(audioMu);
      handoverPosted = false;
      if (ready.empty()) return;
      delivering.swap(ready);
    }
    for (Frame& f : delivering) {
      if (owner.onLevel) owner.onLevel(f.level);
      if (owner.onFrame) owner.onFrame(f.bytes);
    }
    std::lock_guard lock(audioMu);
    for (Frame& f : delivering) spare.push_back(std::move(f));
    delivering.clear();
  }

  // On the owner's thread -------------------------------------------------------------
  void makeTapAndDevice(bool keepPending) {
    platform::AudioFormat f;
    if (platform::Status s = backend->open(&f); !s.ok()) throw CaptureError::device(s.message());
    opened = true;
    format.sampleRate = f.sampleRate > 0 ? f.sampleRate : 48000;
    format.channels = f.channels == 0 ? 1 : f.channels;
    format.interleaved = f.interleaved;
    platform::Status configured;
    platform::runAndWait(*queue, [&] {
      withPipeline([&](CapturePipeline& p) { configured = p.configure(format.sampleRate, keepPending); });
    });
    if (!configured.ok()) throw CaptureError::device("Could not convert the tap audio format (" + configured.message() + ").");
  }

  // Silence padding. The pad timer runs only while the recording delivers nothing: from
  // the start until the first block, from a quiet spell the backend reports until audio
  // flows again, and while a rebuild leaves no recording. It lives on the capture queue.
  void startPadTimer() {
    platform::runAndWait(*queue, [&] {
      stopPadding();
      padClockStart = nowNs();
      withPipeline([&](CapturePipeline& p) { p.resetClock(padClockStart); });
      padLive = true;
      startPadding();
    });
  }

  // The checks fall on the clock's 100 ms grid, wherever padding resumes.
  void startPadding() {  // capture queue
    if (!padLive || padTimer) return;
    const int64_t interval = std::chrono::nanoseconds(kPadInterval).count();
    const int64_t since = nowNs() - padClockStart;
    const int64_t next = std::max<int64_t>(1, (since + interval - 1) / interval) * interval;
    padTimer = queue->postAfter(std::chrono::nanoseconds(next - since), [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      self->padIfSilent();
      self->padTimer = self->queue->repeat(kPadInterval, 0ms, [weak = std::weak_ptr<Impl>(self)] {
        if (auto s = weak.lock()) s->padIfSilent();
      });
    });
  }

  void stopPadding() {  // capture queue
    padTimer.cancel();
    padTimer = {};
  }

  void padIfSilent() {  // capture queue
    withPipeline([&](CapturePipeline& p) { p.padIfSilent(nowNs()); });
  }

  // From the owner's thread: padding keeps the frames in pace while there is no recording
  // (`live`), or ends for good.
  void setPadding(bool live) {
    platform::runAndWait(*queue, [&] {
      padLive = live;
      if (live) {
        startPadding();
      } else {
        stopPadding();
      }
    });
  }

  void startIO() {
    // Blocks are converted and cut on the recording's thread; only whole frames travel to
    // the capture queue, and the pad timer rests while blocks keep coming.
    flowing = false;
    platform::Status s = backend->startDirectIO(
        *queue,
        [weak = weak_from_this()](const std::vector<platform::AudioBuffer>& b) {
          auto self = weak.lock();
          if (!self) return;
          self->withPipeline([&](CapturePipeline& p) { p.handleInput(b, self->nowNs()); });
          if (!self->flowing.exchange(true)) self->onQueue([](Impl& s) { s.stopPadding(); });
        },
        std::chrono::nanoseconds(CapturePipeline::kQuietNs), [weak = weak_from_this()] {
          auto self = weak.lock();
          if (!self || !self->flowing.exchange(false)) return;
          self->onQueue([](Impl& s) { s.startPadding(); });
        });
    if (s.code() == platform::Status::Code::kPermissionDenied) throw CaptureError::permissionDenied();
    if (!s.ok()) throw CaptureError::device(s.message());
  }

  // Runs `step` on the capture queue: at once when already there.
  template <typename Step>
  void onQueue(Step step) {
    if (queue->isCurrent()) return step(*this);
    queue->post([weak = weak_from_this(), step] {
      if (auto self = weak.lock()) step(*self);
    });
  }

  // Closes the recording. Frames it already cut are still handed over first; with
  // `keepCaptured` the samples left pending stay for the next recording.
  void teardown(bool keepCaptured) {
    backend->close();
    opened = false;
    platform::runAndWait(*queue, [&] {
      withPipeline([&](CapturePipeline& p) {
        if (!keepCaptured) p.clear();
      });
    });
  }

  void installDeviceListener() {
    if (listenerInstalled) return;
    listenerInstalled = true;
    backend->watchDefaultOutput(main, [weak = weak_from_this()](platform::OutputChange change) {
      if (auto self = weak.lock()) self->onDefaultOutputChanged(change);
    });
  }

  // The reason for the rebuild that rebuild() begins or continues: a lost sound server
  // outweighs a changed output, since the output's change may only be its consequence.
  platform::OutputChange takeRebuildCause() {
    if (serverLostSinceRebuild.exchange(false)) {
      rebuildCause = platform::OutputChange::kServerLost;
    } else if (running) {
      rebuildCause = platform::OutputChange::kDefaultOutput;
    }
    return rebuildCause;
  }

  // On the main loop -----------------------------------------------------------------
  void onDefaultOutputChanged(platform::OutputChange change) {
    if (change == platform::OutputChange::kServerLost) serverLostSinceRebuild = true;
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
  std::mutex audioMu;  // guards the five below
  CapturePipeline pipeline;
  float pendingLevel = 0;
  std::vector<Frame> ready;  // cut, not yet handed over
  std::vector<Frame> spare;  // handed over; their storage serves the next frames
  bool handoverPosted = false;
  std::vector<Frame> delivering;  // capture queue only

  // Owner's thread.
  platform::AudioFormat format;
  std::atomic<bool> running{false};
  bool recovering = false;
  int recoverAttempts = 0;
  bool opened = false;
  bool listenerInstalled = false;
  std::atomic<bool> flowing{false};  // the recording delivers blocks (its thread sets it)
  // Why the current rebuild began, for its log and its final failure.
  platform::OutputChange rebuildCause = platform::OutputChange::kDefaultOutput;
  // The sound server was lost since rebuild() last looked (set on the main loop).
  std::atomic<bool> serverLostSinceRebuild{false};

  // Capture queue only.
  platform::TimerHandle padTimer;
  bool padLive = false;  // running or recovering: padding may run
  int64_t padClockStart = 0;

  uint64_t deviceChangeSeq = 0;  // main loop only
};

SystemAudioCapture::SystemAudioCapture(platform::Executor& main, std::unique_ptr<platform::SystemAudioBackend> backend,
                                       std::shared_ptr<platform::Executor> queue)
    : impl_(std::make_shared<Impl>(*this, main, std::move(backend), std::move(queue))) {}

SystemAudioCapture::SystemAudioCapture(platform::Executor& main)
    : SystemAudioCapture(main, platform::makePulseSystemAudio(),
                         std::make_shared<platform::SerialQueue>("com.quillet.audiohelper.capture")) {}

SystemAudioCapture::~SystemAudioCapture() {
  impl_->backend->close();
  impl_->setPadding(false);
  // Tasks already on the queue hold the capture weakly and end here, not later.
  platform::runAndWait(*impl_->queue, [] {});
}

bool SystemAudioCapture::isRunning() const { return impl_->running; }

void SystemAudioCapture::start() {
  Impl& s = *impl_;
  if (s.running) return;
  s.recovering = false;
  s.recoverAttempts = 0;
  s.serverLostSinceRebuild = false;  // a loss before this start is no reason to rebuild it
  try {
    s.makeTapAndDevice(/*keepPending=*/false);
    s.startPadTimer();
    s.startIO();
  } catch (const CaptureError&) {
    s.teardown(/*keepCaptured=*/false);
    s.setPadding(false);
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
  s.teardown(/*keepCaptured=*/false);
  s.setPadding(false);
  s.running = false;
  log("Capture stopped");
}

void SystemAudioCapture::rebuild() {
  Impl& s = *impl_;
  if (!s.running && !s.recovering) return;
  const bool serverLost = s.takeRebuildCause() == platform::OutputChange::kServerLost;
  if (s.running) {
    log(serverLost ? "Sound server connection lost; rebuilding the tap"
                   : "Default output device changed; rebuilding the tap");
  }
  // The clock is not reset and the pad timer runs: silence fills the gap.
  s.teardown(/*keepCaptured=*/true);
  s.setPadding(true);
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
      s.setPadding(false);
      const char* after = serverLost ? "the connection to the sound server was lost" : "the output device changed";
      if (onFailed) onFailed(std::string("System audio couldn't be reopened after ") + after + ": " + error.message());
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
