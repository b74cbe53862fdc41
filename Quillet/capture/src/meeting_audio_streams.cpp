// The capture coordinator's engine streams: "transcribe.start" and "transcribe.stop", and the
// record of each stream from the request that opens it until its engine has finished it. The
// record says which capture a stream's lines and errors belong to, which capture's page audio
// it takes, and when a stream of the same name may open again.
#include "meeting_audio_shared.h"

namespace quillet {

namespace {

Object ok() { return Object{{"ok", true}}; }

bool isMeetingStream(const std::string& s) { return s == "me" || s == "them" || s == "room"; }

}  // namespace

bool MeetingAudio::currentStream(const std::string& stream) const {
  auto it = streams_.find(stream);
  return it != streams_.end() && isCurrent(it->second.capture);
}

bool MeetingAudio::drainingEnded() const {
  for (const auto& [name, use] : streams_)
    if (!isCurrent(use.capture)) return true;
  return false;
}

void MeetingAudio::transcribeStart(const BridgeMessage& request, BridgeHost& host, const BridgeReply& reply) {
  const std::string stream = request.read_string("stream").value_or("");
  if (!isOwner(host) || !isMeetingStream(stream)) return reply.fail("bad_request");
  capture_->ran = true;
  waitingStarts_.push_back(WaitingStart{capture_->id, stream, request.read_bool("speakers").value_or(false), reply});
  startWaiting();
}

// Opens, in the order asked, the starts that need not wait any longer. A start waits while a
// stream of an ended capture is still being finished (its last lines are still on their
// way, and nobody's), and while an earlier stream of its name is. A start whose capture ended
// meanwhile is answered that it has none.
void MeetingAudio::startWaiting() {
  std::vector<WaitingStart> ready;
  std::erase_if(waitingStarts_, [&](WaitingStart& w) {
    if (isCurrent(w.capture)) {
      if (drainingEnded()) return false;
      if (auto it = streams_.find(w.stream); it != streams_.end() && it->second.closing) return false;
    }
    ready.push_back(std::move(w));
    return true;
  });
  for (auto& w : ready) {
    if (!isCurrent(w.capture)) {
      w.reply.fail("bad_request");
      continue;
    }
    openStream(w.capture, w.stream, w.speakers, w.reply);
  }
}

void MeetingAudio::openStream(std::uint64_t capture, const std::string& stream, bool speakers,
                              const BridgeReply& reply) {
  TranscriptionEngine& engine = shared_->engine();
  auto [it, fresh] = streams_.try_emplace(stream);
  StreamUse& use = it->second;
  if (fresh) {
    use.use = ++uses_;
    use.capture = capture;
    use.engine = &engine;
  }
  ++use.opening;
  const std::uint64_t number = use.use;
  // The page's audio sent from now on may reach it.
  inPageOrder([stream, capture](Shared& s) { s.streamCapture[stream] = capture; });
  engine.start(stream, speakers, [weak = std::weak_ptr<MeetingAudio*>(self_), capture, stream, number,
                                  reply](std::optional<std::string> error) {
    auto self = weak.lock();
    if (!self || !*self) return error ? reply.fail("stream_error:" + *error) : reply.send(ok());
    MeetingAudio& me = **self;
    auto it = me.streams_.find(stream);
    if (it == me.streams_.end() || it->second.use != number) return reply.fail(error ? "stream_error:" + *error : "bad_request");
    StreamUse& use = it->second;
    const bool closing = --use.opening == 0 && use.closing;
    const bool nothingOpen = use.opening == 0 && !use.closing && !use.engine->hasStream(stream);
    // Stopped, or its capture ended, while it opened: it is finished before another of its
    // name opens. Nothing of it opened: it is gone. (Either may end `use`.)
    if (closing) me.finishStream(stream, number);
    if (error) {
      if (nothingOpen) me.streamGone(stream, number);
      return reply.fail("stream_error:" + *error);
    }
    if (!me.isCurrent(capture)) return reply.fail("bad_request");
    if (closing || stream != "them") return reply.send(ok());
    // The held system audio is fed, and kept, on the page queue in its place among the
    // frames and the steps that bound them, and off the main loop; the answer follows it.
    me.inPageOrder([capture](Shared& s) { s.flushHeld(capture); });
    me.afterPageAudio(
        [capture, reply](MeetingAudio& self) {
          if (!self.isCurrent(capture)) return reply.fail("bad_request");  // its capture ended meanwhile
          reply.send(ok());
        },
        [reply] { reply.fail("unavailable"); });
  });
}

// Only the owner stops its own capture's streams: a former owner's late stop would end the new
// owner's stream of the same name. A stream of an ended capture is being finished already;
// its stop is answered when it has been.
void MeetingAudio::transcribeStop(const BridgeMessage& request, BridgeHost& host, const BridgeReply& reply) {
  const auto stream = request.read_string("stream");
  if (!stream) return reply.fail("bad_request");
  if (capture_ && !isOwner(host)) return reply.send(ok());
  auto it = streams_.find(*stream);
  if (it == streams_.end()) return reply.send(ok());  // nobody has it open
  it->second.stops.push_back(reply);
  if (!capture_ || !isCurrent(it->second.capture) || it->second.closing) return;
  endReplays(capture_->id, &*stream);
  closeStreams({*stream});
  windDownIfIdle();
}

void MeetingAudio::closeStreams(const std::vector<std::string>& streams) {
  std::vector<std::pair<std::string, std::uint64_t>> closed;
  std::vector<std::pair<std::string, std::uint64_t>> captures;
  for (const std::string& name : streams) {
    auto it = streams_.find(name);
    if (it == streams_.end() || it->second.closing) continue;
    it->second.closing = true;
    closed.emplace_back(name, it->second.use);
    captures.emplace_back(name, it->second.capture);
  }
  if (closed.empty()) return;
  inPageOrder([captures](Shared& s) {
    for (const auto& [name, capture] : captures)
      if (auto it = s.streamCapture.find(name); it != s.streamCapture.end() && it->second == capture)
        s.streamCapture.erase(it);
  });
  // The audio sent before reaches the stream first.
  afterPageAudio([closed](MeetingAudio& self) {
    for (const auto& [name, use] : closed) self.finishStream(name, use);
  });
}

void MeetingAudio::finishStream(const std::string& stream, std::uint64_t number) {
  auto it = streams_.find(stream);
  if (it == streams_.end() || it->second.use != number) return;
  StreamUse& use = it->second;
  if (use.opening > 0 || use.finishing) return;  // finished once it has opened, or already
  use.finishing = true;
  // The engine posts the stream's last lines before this: they still find it here.
  use.engine->finish(stream, [weak = std::weak_ptr<MeetingAudio*>(self_), stream, number] {
    if (auto self = weak.lock(); self && *self) (*self)->streamGone(stream, number);
  });
}

void MeetingAudio::streamGone(const std::string& stream, std::uint64_t number) {
  auto it = streams_.find(stream);
  if (it == streams_.end() || it->second.use != number) return;
  StreamUse use = std::move(it->second);
  streams_.erase(it);
  inPageOrder([stream, capture = use.capture](Shared& s) {
    if (auto it = s.streamCapture.find(stream); it != s.streamCapture.end() && it->second == capture)
      s.streamCapture.erase(it);
  });
  for (const auto& stop : use.stops) stop.send(ok());
  for (const auto& then : use.whenGone) then();
  startWaiting();
  windDownIfIdle();
}

}  // namespace quillet
