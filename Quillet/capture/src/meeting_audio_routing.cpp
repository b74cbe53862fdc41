// The capture coordinator's page events, the road of page and system audio to the engine
// and the kept audio, the held system audio, and the replay of kept audio.
#include <cmath>

#include "meeting_audio_shared.h"
#include "quillet/pcm_codec.h"
#include "quillet/speech/speech_library.h"

namespace quillet {

namespace {

// The longest Base64 text that can hold one page chunk: 4 characters per 3 bytes.
constexpr std::size_t kMaxChunkBase64 = (MeetingAudio::kMaxPageChunk * 4 + 2) / 3 * 4;

}  // namespace

// One replay of kept audio into an open engine stream. It feeds a second at a time on the
// replay queue and, while the engine is more than 30 s behind, looks again 0.1 s later by
// posting itself, so the queue never sleeps. It belongs to the stream and the capture it
// was started in: it ends when that stream closes, when the owner stops that stream, when
// the capture ends and when the coordinator goes. Once it has answered it feeds nothing
// more, so another capture's stream of the same name never hears it.
struct MeetingAudio::Replay : std::enable_shared_from_this<Replay> {
  std::weak_ptr<Shared> shared;
  std::weak_ptr<platform::Executor> queue;
  std::uint64_t capture = 0;
  std::string meeting;
  std::string stream;
  std::int64_t offset = 0;
  std::mutex lock;  // an answer and a feed never cross
  std::int64_t fed = 0;
  bool done = false;
  BridgeReply reply;

  Replay(BridgeReply r) : reply(std::move(r)) {}

  // Answers once with what was fed.
  void finish() {
    std::lock_guard guard(lock);
    finishLocked();
  }
  void finishLocked() {
    if (done) return;
    done = true;
    reply.send(Object{{"ok", true}, {"fed", fed}});
  }
  bool ended() {
    std::lock_guard guard(lock);
    return done;
  }

  void post(bool later) {
    auto q = queue.lock();
    if (!q) return finish();
    auto self = shared_from_this();
    if (later)
      q->postAfter(kReplayPoll, [self] { self->wait(); });
    else
      q->post([self] { self->step(); });
  }

  void step() {
    if (ended()) return;
    auto s = shared.lock();
    if (!s || s->closing) return finish();
    std::vector<float> chunk;
    s->kept.read(meeting, stream, offset, kReplayChunk, [&](const std::vector<float>& c) {
      chunk = c;
      return false;
    });
    {
      std::lock_guard guard(lock);
      if (done) return;
      TranscriptionEngine& engine = s->engine();
      if (chunk.empty() || !engine.hasStream(stream)) return finishLocked();
      offset += static_cast<std::int64_t>(chunk.size());
      fed += static_cast<std::int64_t>(chunk.size());
      engine.feed(stream, std::move(chunk));
    }
    wait();
  }

  // Goes on once the engine's backlog is 30 s or less, or its stream is gone.
  void wait() {
    if (ended()) return;
    auto s = shared.lock();
    if (!s || s->closing) return finish();
    TranscriptionEngine& engine = s->engine();
    const bool behind = engine.queuedSeconds(stream) > kReplayBacklog && engine.hasStream(stream);
    post(behind);
  }
};

void MeetingAudio::replay(const BridgeMessage& request, BridgeHost& host, const BridgeReply& reply) {
  const auto meeting = request.read_string("meeting");
  const auto stream = request.read_string("stream");
  // Only into an open stream of the owner's current capture.
  const auto use = stream ? streams_.find(*stream) : streams_.end();
  if (!isOwner(host) || !meeting || !MeetingAudioStore::valid_meeting(*meeting) || use == streams_.end() ||
      !isCurrent(use->second.capture) || use->second.closing || !shared_->engine().hasStream(*stream))
    return reply.fail("bad_request");
  const auto from = request.read_int("from");
  auto r = std::make_shared<Replay>(reply);
  r->shared = shared_;
  r->queue = replayQueue_;
  r->capture = capture_->id;
  r->meeting = *meeting;
  r->stream = *stream;
  r->offset = from && *from >= 1 ? *from : 0;
  {
    std::lock_guard lock(shared_->replaysLock);
    std::erase_if(shared_->replays, [](const std::weak_ptr<Replay>& w) {
      auto p = w.lock();
      return !p || p->ended();
    });
    shared_->replays.push_back(r);
  }
  r->post(false);
}

void MeetingAudio::endReplays(std::optional<std::uint64_t> capture, const std::string* stream) {
  std::vector<std::shared_ptr<Replay>> ending;
  {
    std::lock_guard lock(shared_->replaysLock);
    std::erase_if(shared_->replays, [&](const std::weak_ptr<Replay>& w) {
      auto r = w.lock();
      if (!r) return true;
      if ((capture && r->capture != *capture) || (stream && r->stream != *stream)) return false;
      ending.push_back(std::move(r));
      return true;
    });
  }
  for (auto& r : ending) r->finish();
}

void MeetingAudio::handleEvent(const BridgeMessage& event, BridgeHost& host) {
  const std::string& type = event.type;
  endOrphanedCapture();
  const bool owner = isOwner(host);
  // The kept audio is written on the page queue: these keep their order with the page's
  // audio and the system audio, and a stalled disk holds up that queue, not the window.
  if (type == "audio.keep") {
    if (auto meeting = event.read_string("meeting")) keep(*meeting, host);
  } else if (type == "audio.discard") {
    if (auto meeting = event.read_string("meeting")) discard(*meeting);
  } else if (type == "audio.stop") {
    audioStop(host);
  } else if (type == "transcribe.audio") {
    if (owner) pageAudio(event, host);
  } else if (type == "transcribe.pause") {
    // In its place among the system audio frames: before the audio after the next resume,
    // and among the held frames while "them" is not open yet.
    if (owner) inPageOrder([capture = capture_->id](Shared& s) { s.pauseThem(capture); });
  } else if (type == "transcribe.resume") {
    if (owner) inPageOrder([capture = capture_->id](Shared& s) {
        if (s.pageCapture == capture) s.paused = false;
      });
  } else if (type == "transcribe.warm") {
    warm(event);
  } else if (type == "speech.cancel") {
    library_->cancel(event.read_string("model").value_or(""));
  } else if (type == "audio.strayMicrophones") {
    say("The page stopped " + std::to_string(event.read_int("count").value_or(0)) +
        " microphone(s) left open after a meeting");
  }
}

// The owner's keep applies to its current capture at once. Any other page's keep waits for
// that page's own capture: a meeting's audio never lands in another's, and a page may name
// its meeting before it asks for the capture.
void MeetingAudio::keep(const std::string& meeting, BridgeHost& host) {
  if (!MeetingAudioStore::valid_meeting(meeting)) return;
  if (isOwner(host)) {
    inPageOrder([capture = capture_->id, meeting](Shared& s) {
      if (s.pageCapture == capture) s.kept.begin(meeting);
    });
    return;
  }
  std::erase_if(pendingKeeps_, [&](const PendingKeep& k) {
    auto page = k.page.lock();
    return !page || !*page || *page == &host;
  });
  pendingKeeps_.push_back(PendingKeep{host.weakHandle(), meeting});
}

void MeetingAudio::discard(const std::string& meeting) {
  std::erase_if(pendingKeeps_, [&](const PendingKeep& k) { return k.meeting == meeting; });
  inPageOrder([meeting](Shared& s) { s.kept.discard(meeting); });
}

void MeetingAudio::pageAudio(const BridgeMessage& event, BridgeHost&) {
  const auto stream = event.read_string("stream");
  if (!stream || (*stream != "me" && *stream != "room")) return;
  const std::string* b64 = nullptr;
  if (auto it = event.payload.find("b64"); it != event.payload.end()) b64 = it->second.if_string();
  // A text too long for one chunk is dropped before it is decoded.
  if (!b64 || b64->size() > kMaxChunkBase64) return;
  // Decoded, kept and fed off the main loop, in the order the page sent it: into its
  // capture's own stream only.
  inPageOrder([capture = capture_->id, stream = *stream, b64 = *b64](Shared& s) {
    if (s.pageCapture != capture) return;
    auto samples = PCMCodec::decode(b64);
    if (!samples || samples->size() > kMaxPageChunk) return;
    s.kept.append(stream, *samples);
    if (s.takes(stream, capture)) s.engine().feed(stream, std::move(*samples));
  });
}

void MeetingAudio::inPageOrder(std::function<void(Shared&)> work) {
  pageQueue_->post([weak = std::weak_ptr<Shared>(shared_), work = std::move(work)] {
    if (auto s = weak.lock()) work(*s);
  });
}

void MeetingAudio::afterPageAudio(std::function<void(MeetingAudio&)> then, std::function<void()> gone) {
  // Through the page queue and back to the main loop; the coordinator is looked for there.
  pageQueue_->post([&main = main_, weak = std::weak_ptr<MeetingAudio*>(self_), then = std::move(then),
                    gone = std::move(gone)]() mutable {
    main.post([weak, then = std::move(then), gone = std::move(gone)] {
      if (auto self = weak.lock(); self && *self)
        then(**self);
      else if (gone)
        gone();
    });
  });
}

void MeetingAudio::warm(const BridgeMessage& event) {
  if (isTranscribing()) return;
  const bool speakers = event.read_bool("speakers").value_or(false);
  std::optional<std::string> requested;
  if (event.read_bool("speechChoice").value_or(false)) requested = event.read_string("model");
  const auto choice = library_->choice(requested);
  if (!choice || choice->download) return;
  if (engines_.unloadAccurateIfIdle && engines_.unloadAccurateIfIdle()) say("Parakeet unloaded (idle)");
  if (engines_.warm) engines_.warm(model_, speakers);
}

// Capture queue.
void MeetingAudio::Shared::systemFrame(const std::vector<std::uint8_t>& frame) {
  const std::uint64_t capture = frameCapture;
  if (capture == 0) return;  // no capture asked for it: stopped or ended
  if (framesToPage) {
    toCoordinator(capture, [b64 = PCMCodec::encode(std::span<const std::uint8_t>(frame))](MeetingAudio& c) {
      c.sendOwner("audio.frame", Object{{"stream", "them"}, {"b64", b64}});
    });
    return;
  }
  const platform::Duration now = clock.uptime();
  if (!lastLevelSent || now - *lastLevelSent >= kLevelInterval) {
    lastLevelSent = now;
    toCoordinator(capture, [level = static_cast<double>(pageLevel)](MeetingAudio& c) {
      c.sendOwner("audio.levels", Object{{"them", level}});
    });
  }
  std::vector<float> samples = PCMCodec::floats(frame);
  if (atThemCheck) atThemCheck();
  // On to the page queue, where the steps that bound the "them" stream run: the frame keeps
  // its place after a meeting begins, a pause's silence or a stop, and before the next.
  auto queue = pageQueue.lock();
  if (!queue) return;
  queue->post([weak = weak_from_this(), capture, samples = std::move(samples)]() mutable {
    if (auto s = weak.lock()) s->themFrame(capture, std::move(samples));
  });
}

// Page queue.
void MeetingAudio::Shared::themFrame(std::uint64_t capture, std::vector<float> samples) {
  if (capture != pageCapture || paused) return;
  routeThem(std::move(samples));
}

void MeetingAudio::Shared::pauseThem(std::uint64_t capture) {
  if (capture != pageCapture || paused) return;
  routeThem(std::vector<float>(16000, 0.0f));
  paused = true;
}

void MeetingAudio::Shared::routeThem(std::vector<float> samples) {
  if (!takes("them", pageCapture)) direct = false;
  if (!direct) return hold(std::move(samples));
  feedThem(std::move(samples));
}

void MeetingAudio::Shared::feedThem(std::vector<float> samples) {
  kept.append("them", samples);
  if (!samples.empty()) engine().feed("them", std::move(samples));
}

void MeetingAudio::Shared::hold(std::vector<float> samples) {
  std::deque<std::vector<float>> overflow;
  {
    std::lock_guard lock(bufferLock);
    themBuffered += samples.size();
    themBuffer.push_back(std::move(samples));
    while (themBuffered > kMaxHeld && themBuffer.size() >= 2) {
      themBuffered -= themBuffer.front().size();
      overflow.push_back(std::move(themBuffer.front()));
      themBuffer.pop_front();
    }
  }
  // The engine never hears what the buffer lets go; a kept meeting still keeps it.
  for (const auto& frame : overflow) kept.append("them", frame);
}

void MeetingAudio::Shared::keepHeld() {
  std::deque<std::vector<float>> taken;
  {
    std::lock_guard lock(bufferLock);
    taken.swap(themBuffer);
    themBuffered = 0;
  }
  for (const auto& frame : taken) kept.append("them", frame);
}

void MeetingAudio::Shared::flushHeld(std::uint64_t capture) {
  // Held until the capture's own "them" is open (it may have closed again meanwhile).
  if (capture != pageCapture || !takes("them", capture)) return;
  std::deque<std::vector<float>> taken;
  {
    std::lock_guard lock(bufferLock);
    taken.swap(themBuffer);
    themBuffered = 0;
  }
  for (auto& frame : taken) feedThem(std::move(frame));
  direct = true;
}

void MeetingAudio::Shared::beginCapture(std::uint64_t capture, const std::optional<std::string>& meeting) {
  endCapture();
  pageCapture = capture;
  if (meeting) kept.begin(*meeting);
}

void MeetingAudio::Shared::endCapture() {
  keepHeld();
  kept.end();
  std::erase_if(streamCapture, [this](const auto& entry) { return entry.second == pageCapture; });
  direct = false;
  paused = false;
  pageCapture = 0;
}

void MeetingAudio::Shared::toCoordinator(std::uint64_t capture, std::function<void(MeetingAudio&)> send) {
  main.post([weak = coordinator, capture, send = std::move(send)] {
    if (auto c = weak.lock(); c && *c && (*c)->isCurrent(capture)) send(**c);
  });
}

}  // namespace quillet
