/*
 * Runs system audio capture behind a permission request and reports each start's result on the
 * main executor. The public methods post to a session queue, where Core keeps its state, so
 * starts, stops, permission answers, time-outs and rebuilds are handled one after another. A start
 * waits for the permission's answer or its time-out, then opens the capture; whichever outcome
 * comes first consumes its completion. Callbacks into Core hold weak pointers, so late ones find
 * nothing once the session is gone.
 */
#include "quillet/capture/system_audio_session.h"

#include "quillet/audiokit/log.h"
#include "quillet/audiokit/system_audio_capture.h"
#include "quillet/platform/serial_queue.h"

namespace quillet {

using audiokit::AudioCapturePermission;
using audiokit::CaptureError;
using audiokit::SystemAudioCapture;

namespace {

class PlatformPermission final : public CapturePermission {
 public:
  Status status() const override { return AudioCapturePermission::status(); }
  void request(std::function<void(bool)> answer) override { AudioCapturePermission::request(answer); }
};

}  // namespace

std::shared_ptr<CapturePermission> systemCapturePermission() { return std::make_shared<PlatformPermission>(); }

// Everything below except the callbacks' copies is touched only on the session queue.
struct SystemAudioSession::Core : std::enable_shared_from_this<Core> {
  // One start that waits for the permission, and its one-shot guard.
  struct Waiting {
    // The value of Core's token when this start began; a different value there means that the
    // start is out of date.
    std::int64_t token = 0;
    bool finished = false;
    Completion completion;
    std::function<void()> beforeCapture;
  };

  platform::Executor& main;
  platform::Executor& queue;
  std::weak_ptr<platform::Executor> queueHandle;  // for permission answers from elsewhere
  std::shared_ptr<CapturePermission> permission;
  LogFunction log;
  std::unique_ptr<SystemAudioCapture> capture;

  bool starting = false;
  // Raised by every accepted start and every stop, which makes answers and timers of earlier
  // starts recognisable as stale.
  std::int64_t token = 0;
  std::shared_ptr<Waiting> pending;
  // Atomic because running() reads it directly, without going through the session queue.
  std::atomic<bool> running{false};

  // Copies of the session's callbacks, made before the first start (see wire()).
  std::function<void(const std::vector<std::uint8_t>&)> frame;
  std::function<void(float)> level;
  std::function<void(const std::string&)> failed;

  Core(platform::Executor& m, const std::shared_ptr<platform::Executor>& q, std::shared_ptr<CapturePermission> p,
       LogFunction l)
      : main(m), queue(*q), queueHandle(q), permission(std::move(p)), log(std::move(l)) {}

  void say(const std::string& line) const {
    if (log) log(line);
  }

  // Single way out for a waiting start. The finished flag lets the answer, the time-out and a stop
  // compete, and the first one wins.
  void finish(const std::shared_ptr<Waiting>& waiting, std::optional<StartError> result) {
    if (waiting->finished) return;
    waiting->finished = true;
    starting = false;
    if (pending == waiting) pending.reset();
    // The completion is moved out and posted, so the caller's code runs on the main executor and
    // never inside the session's own step.
    main.post([completion = std::move(waiting->completion), result = std::move(result)] {
      if (completion) completion(result);
    });
  }

  void start(Completion completion, std::function<void()> beforeCapture) {
    // Already capturing counts as success; beforeCapture is not called and no permission is
    // requested.
    if (running) {
      main.post([completion = std::move(completion)] { completion(std::nullopt); });
      return;
    }
    if (starting) {
      main.post([completion = std::move(completion)] {
        completion(StartError{StartError::Kind::device, "Already starting"});
      });
      return;
    }
    starting = true;
    auto waiting = std::make_shared<Waiting>();
    waiting->token = ++token;
    waiting->completion = std::move(completion);
    waiting->beforeCapture = std::move(beforeCapture);
    pending = waiting;
    say("System audio requested; permission preflight: " + AudioCapturePermission::rawValue(permission->status()));
    std::weak_ptr<Core> weak = weak_from_this();
    // The answer may come at once or much later and from elsewhere, so it touches no state here
    // but is posted to the session queue. If the queue is gone, it is dropped.
    permission->request([weak, handle = queueHandle, waiting](bool granted) {
      auto q = handle.lock();
      if (!q) return;
      q->post([weak, waiting, granted] {
        if (auto self = weak.lock()) self->answered(waiting, granted);
      });
    });
    // The timer is not cancelled when an answer comes; it still fires and then finds the start
    // finished or its token outdated.
    queue.postAfter(kPermissionTimeout, [weak, waiting] {
      auto self = weak.lock();
      if (self && self->token == waiting->token)
        self->finish(waiting, StartError{StartError::Kind::permissionTimeout, {}});
    });
  }

  void answered(const std::shared_ptr<Waiting>& waiting, bool granted) {
    // Both checks matter: a stop changes the token, while a time-out leaves it alone and sets only
    // finished.
    if (token != waiting->token || waiting->finished) return;
    if (!granted) {
      finish(waiting, StartError{StartError::Kind::permissionDenied, {}});
      return;
    }
    try {
      // Runs after the grant and before the device is opened. An exception from it ends the start
      // as a failure like one from the capture.
      if (waiting->beforeCapture) waiting->beforeCapture();
      capture->start();
      // Set before finish(), so a completion that asks running() already sees the capture as
      // running.
      running = true;
      finish(waiting, std::nullopt);
    } catch (const CaptureError& e) {
      if (e.kind() == CaptureError::Kind::permissionDenied)
        finish(waiting, StartError{StartError::Kind::permissionDenied, {}});
      else
        finish(waiting, StartError{StartError::Kind::device, e.message()});
    } catch (const std::exception& e) {
      finish(waiting, StartError{StartError::Kind::device, e.what()});
    }
  }

  void stop() {
    // The waiting start gets its answer before the state is reset. The local pointer keeps it
    // alive while finish() clears pending.
    if (auto waiting = pending) finish(waiting, StartError{StartError::Kind::device, "Stopped before it started"});
    ++token;
    starting = false;
    capture->stop();
    running = false;
  }
};

SystemAudioSession::SystemAudioSession(SystemAudioSessionConfig config)
    : queue_(std::move(config.queue)), captureQueue_(std::move(config.captureQueue)) {
  core_ = std::make_shared<Core>(*config.main, queue_, std::move(config.permission), std::move(config.log));
  core_->capture = std::make_unique<SystemAudioCapture>(*config.main, std::move(config.backend), captureQueue_);
  SystemAudioCapture& capture = *core_->capture;
  std::weak_ptr<Core> weak = core_;
  // Core owns the capture, so a strong pointer in these callbacks would form a cycle and neither
  // would ever be freed.
  capture.onFrame = [weak](const std::vector<std::uint8_t>& frame) {
    if (auto self = weak.lock(); self && self->frame) self->frame(frame);
  };
  capture.onLevel = [weak](float level) {
    if (auto self = weak.lock(); self && self->level) self->level(level);
  };
  // rebuild() is not called on the spot but posted, to keep it in order with starts and stops.
  capture.restartHandler = [weak, handle = std::weak_ptr<platform::Executor>(queue_)] {
    if (auto q = handle.lock()) q->post([weak] {
        if (auto self = weak.lock()) self->capture->rebuild();
      });
  };
  // rebuild() runs on the session queue, so its final failure arrives there.
  capture.onFailed = [weak](const std::string& message) {
    auto self = weak.lock();
    if (!self) return;
    // Cleared before the message is posted, so a start() made from the failure callback is not
    // mistaken for one while running.
    self->running = false;
    self->main.post([weak, message] {
      if (auto s = weak.lock(); s && s->failed) s->failed(message);
    });
  };
}

SystemAudioSession::SystemAudioSession(platform::Executor& main, LogFunction log)
    : SystemAudioSession([&] {
        SystemAudioSessionConfig c;
        c.main = &main;
        c.queue = std::make_shared<platform::SerialQueue>("com.quillet.desktop.systemaudio");
        c.captureQueue = std::make_shared<platform::SerialQueue>("com.quillet.audiohelper.capture");
        c.backend = platform::makePulseSystemAudio();
        c.permission = systemCapturePermission();
        c.log = std::move(log);
        return c;
      }()) {}

SystemAudioSession::~SystemAudioSession() {
  // Waits until the stop has run on the queue. A start still waiting is answered through the main
  // executor even though the session is going away.
  platform::runAndWait(*queue_, [core = core_] { core->stop(); });
  core_.reset();
}

void SystemAudioSession::start(Completion completion, std::function<void()> beforeCapture) {
  // Callbacks assigned after the first start() have no effect, since the copies are made just
  // once.
  if (!wired_) {
    wired_ = true;
    // The callbacks are set once, before the first start; the queue hand-off below orders
    // these copies before any capture callback can read them.
    core_->frame = onFrame;
    core_->level = onLevel;
    core_->failed = onFailed;
  }
  queue_->post([core = core_, completion = std::move(completion), beforeCapture = std::move(beforeCapture)]() mutable {
    core->start(std::move(completion), std::move(beforeCapture));
  });
}

void SystemAudioSession::stop() {
  queue_->post([core = core_] { core->stop(); });
}

// May lag behind a start() or stop() that is still queued.
bool SystemAudioSession::running() const { return core_->running; }

}  // namespace quillet
