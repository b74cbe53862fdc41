// The capture coordinator's captures: who owns one, how one begins and ends, its system
// audio ("audio.start", "audio.stop") and the stop of the whole coordinator.
#include "meeting_audio_shared.h"
#include "quillet/base/preferences.h"

namespace quillet {

BridgeHost* MeetingAudio::owner() const {
  if (!capture_) return nullptr;
  auto p = capture_->owner.lock();
  return p ? *p : nullptr;
}

bool MeetingAudio::isOwner(const BridgeHost& host) const { return owner() == &host; }

void MeetingAudio::sendOwner(const std::string& type, Object payload) {
  if (BridgeHost* host = owner()) host->send(type, std::move(payload));
}

bool MeetingAudio::streamsRun() const {
  if (!capture_) return false;
  for (const auto& [name, use] : streams_)
    if (use.capture == capture_->id && !use.closing) return true;
  for (const auto& w : waitingStarts_)
    if (w.capture == capture_->id) return true;
  return false;
}

bool MeetingAudio::meetingRuns() const {
  if (!capture_) return false;
  const Capture& c = *capture_;
  return c.systemStarted || c.startsInFlight > 0 || c.explaining || streamsRun();
}

void MeetingAudio::windDownIfIdle() {
  if (!capture_ || !capture_->ran || !capture_->systemStopped || streamsRun()) return;
  // The meeting is over: the next one of the same page is a capture of its own.
  BridgeHost* page = owner();
  endCapture();
  if (page) beginCapture(*page);
}

void MeetingAudio::endOrphanedCapture() {
  if (capture_ && !owner()) stop();
}

void MeetingAudio::own(BridgeHost& host) {
  if (capture_ && isOwner(host)) return;  // its capture goes on
  if (capture_ && meetingRuns()) {
    // Another page's meeting runs: it ends first, and its page is told.
    sendOwner("audio.error",
              Object{{"stream", "them"}, {"code", "taken_over"}, {"message", "Another Quillet window started capturing."}});
    stop();
  } else if (capture_) {
    endCapture();  // nothing of it runs: it ends quietly
  }
  beginCapture(host);
}

void MeetingAudio::beginCapture(BridgeHost& host) {
  Capture c;
  c.id = ++captures_;
  c.owner = host.weakHandle();
  capture_ = std::move(c);
  std::optional<std::string> meeting;
  for (auto it = pendingKeeps_.begin(); it != pendingKeeps_.end(); ++it) {
    auto page = it->page.lock();
    if (page && *page == &host) {
      meeting = std::move(it->meeting);
      pendingKeeps_.erase(it);
      break;
    }
  }
  inPageOrder([capture = capture_->id, meeting](Shared& s) { s.beginCapture(capture, meeting); });
}

void MeetingAudio::endCapture() {
  if (!capture_) return;
  const std::uint64_t id = capture_->id;
  // A start that waits for the explanation is called off, as the session calls off a start
  // that a stop overtakes.
  callOffExplainedStart("device_error");
  std::vector<std::string> open;
  for (const auto& [name, use] : streams_)
    if (use.capture == id && !use.closing) open.push_back(name);
  capture_.reset();
  shared_->frameCapture = 0;
  shared_->framesToPage = false;
  endReplays(id);
  closeStreams(open);
  inPageOrder([](Shared& s) { s.endCapture(); });
  startWaiting();  // its waiting starts hear that it ended
}

void MeetingAudio::callOffExplainedStart(const std::string& code) {
  if (!capture_ || !capture_->explaining) return;
  capture_->explaining->fail(code);
  capture_->explaining.reset();
  capture_->explainingStart = 0;
}

void MeetingAudio::audioStart(const BridgeMessage& request, BridgeHost& host, PageWindow* window,
                              const BridgeReply& reply) {
  own(host);
  callOffExplainedStart("device_error");  // this start takes its place
  capture_->ran = true;
  capture_->systemStopped = false;
  const std::uint64_t id = capture_->id;
  shared_->framesToPage = request.read_bool("frames").value_or(true);
  // What was held so far stays in the kept meeting; the engine starts from here.
  inPageOrder([id](Shared& s) {
    if (s.pageCapture != id) return;
    s.paused = false;
    s.keepHeld();
  });
  const bool authorized = permission_ && permission_->status() == CapturePermission::Status::authorized;
  const bool explained = defaults_ && defaults_->boolValue(pref::explainedSystemAudio).value_or(false);
  if (authorized || explained || !alerts_) return startSystemAudio(id, reply);
  // Once per user, even when the start then fails.
  if (defaults_) defaults_->set(pref::explainedSystemAudio, true);
  const std::uint64_t explanation = ++explanations_;
  capture_->explaining = reply;
  capture_->explainingStart = explanation;
  void* parent = window ? window->alertParent() : nullptr;
  // The answer starts the capture only while this start still waits for it: the capture
  // that asked stands and nobody called the start off. Otherwise the start was answered
  // when it was called off, and the answer only leaves the explanation seen.
  alerts_->show(systemAudioExplanation(), parent,
                [weak = std::weak_ptr<MeetingAudio*>(self_), id, explanation, reply](size_t) {
                  auto self = weak.lock();
                  if (!self || !*self) return reply.fail("unavailable");
                  MeetingAudio& me = **self;
                  if (!me.isCurrent(id) || me.capture_->explainingStart != explanation) return;
                  me.capture_->explaining.reset();
                  me.capture_->explainingStart = 0;
                  me.startSystemAudio(id, reply);
                });
}

void MeetingAudio::startSystemAudio(std::uint64_t capture, const BridgeReply& reply) {
  ++capture_->startsInFlight;
  // Frames are this capture's from the moment its capture begins, after every earlier run's.
  auto beforeCapture = [weakShared = std::weak_ptr<Shared>(shared_), capture] {
    if (auto s = weakShared.lock()) s->frameCapture = capture;
  };
  auto answered = [weak = std::weak_ptr<MeetingAudio*>(self_), capture,
                   reply](std::optional<SystemAudioSession::StartError> e) {
    auto self = weak.lock();
    MeetingAudio* me = self && *self ? *self : nullptr;
    const bool current = me && me->isCurrent(capture);
    if (current) --me->capture_->startsInFlight;
    if (!e) {
      // A start that a stop or another capture overtook tells its page no untruth.
      if (!current) return reply.fail("device_error");
      // It ran until the owner's "audio.stop" that followed it.
      if (!me->capture_->systemStopped) me->capture_->systemStarted = true;
      return reply.send(Object{{"ok", true}});
    }
    using Kind = SystemAudioSession::StartError::Kind;
    switch (e->kind) {
      case Kind::permissionDenied:
        if (me && me->onPermissionDenied) me->onPermissionDenied();
        return reply.fail("permission_denied");
      case Kind::permissionTimeout:
        return reply.fail("permission_timeout");
      case Kind::device:
        return reply.fail("device_error");
    }
  };
  system_->start(std::move(answered), std::move(beforeCapture));
}

void MeetingAudio::audioStop(BridgeHost& host) {
  if (owner() && !isOwner(host)) return;  // another page's capture goes on
  system_->stop();
  shared_->frameCapture = 0;
  if (!capture_) return;
  callOffExplainedStart("device_error");
  capture_->systemStarted = false;
  capture_->systemStopped = true;
  // What was held stays in the kept meeting.
  inPageOrder([id = capture_->id](Shared& s) {
    if (s.pageCapture == id) s.keepHeld();
  });
  windDownIfIdle();
}

void MeetingAudio::stop() {
  system_->stop();
  endCapture();
}

void MeetingAudio::pageGone(const BridgeHost& page) {
  std::erase_if(pendingKeeps_, [&](const PendingKeep& k) {
    auto p = k.page.lock();
    return !p || !*p || *p == &page;
  });
  if (isOwner(page)) stop();
}

}  // namespace quillet
