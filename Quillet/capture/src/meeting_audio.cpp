// The capture coordinator: construction, page requests, ownership and stop.
#include "quillet/capture/meeting_audio.h"

#include "meeting_audio_shared.h"
#include "quillet/audiokit/log.h"
#include "quillet/base/app_main_loop.h"
#include "quillet/base/preferences.h"
#include "quillet/platform/serial_queue.h"
#include "quillet/speech/model_store.h"
#include "quillet/speech/parakeet_transcriber.h"
#include "quillet/speech/speech_library.h"
#include "quillet/speech_options.h"

namespace quillet {

namespace {

Object ok() { return Object{{"ok", true}}; }

// The page code of a speech library failure; `download` adds the download's own cases.
std::string speechCode(const std::exception_ptr& error, bool download) {
  // Rethrowing is how the type inside an exception_ptr is reached. A LibraryError gives the same
  // code in both modes; a DownloadCancelled gives "cancelled" only with `download` and otherwise
  // falls through to become "failed".
  try {
    std::rethrow_exception(error);
  } catch (const LibraryError& e) {
    switch (e.kind()) {
      case LibraryError::Kind::kUnknownModel:
        return "unknown_model";
      case LibraryError::Kind::kUnavailable:
        return "unavailable";
      case LibraryError::Kind::kBuiltIn:
        return "built_in";
      case LibraryError::Kind::kBusy:
        return "busy";
    }
  } catch (const DownloadCancelled&) {
    if (download) return "cancelled";
  } catch (...) {
  }
  // Errors without a code of their own end here, and only a download passes on the error's text.
  return download ? "download_error:" + describe(error) : "failed";
}

}  // namespace

// Puts the engine-specific calls behind functions, so the coordinator needs only the common engine
// interface for the rest. The functions hold raw pointers, taken before the owners are moved;
// moving a unique_ptr leaves the engine where it is, but the functions must not be called once the
// engines are destroyed.
MeetingEngines MeetingEngines::of(std::unique_ptr<NativeTranscriber> streaming,
                                  std::unique_ptr<ParakeetTranscriber> accurate) {
  MeetingEngines e;
  NativeTranscriber* native = streaming.get();
  ParakeetTranscriber* parakeet = accurate.get();
  e.prepare = [native](const ModelSet& set, std::set<bool> modes, const std::string& base,
                       NativeTranscriber::Progress progress, NativeTranscriber::PrepareCompletion done) {
    native->prepare(set, std::move(modes), base, std::move(progress), std::move(done));
  };
  e.warm = [native](const ModelSet& set, bool speakers) { native->warm(set, speakers); };
  e.unloadAccurateIfIdle = [parakeet] { return parakeet->unloadIfIdle(); };
  e.streaming = std::move(streaming);
  e.accurate = std::move(accurate);
  return e;
}

platform::Alert systemAudioExplanation() {
  platform::Alert alert;
  alert.message = "Hear the other people in the meeting";
  // The audio is not only transcribed: "audio.keep" keeps a meeting's audio for 30 days, so
  // the last sentence says so instead of promising that nothing is stored.
  alert.informative =
      "To transcribe what the other participants say in Zoom, Meet, Teams or any app, Quillet listens to "
      "your computer's audio output through the sound server.\n\n"
      "The audio is transcribed as it plays, and it is kept only for the meetings you choose to keep.";
  // With a single button the answer carries no choice, so the capture goes on whichever index
  // comes back.
  alert.buttons = {{"Continue"}};
  return alert;
}

MeetingAudio::MeetingAudio(MeetingAudioConfig config)
    : main_(*config.main),
      shared_(std::make_shared<Shared>(*config.main, config.keptRoot,
                                       config.clock ? *config.clock : platform::systemClock())),
      system_(std::move(config.system)),
      library_(config.library),
      store_(config.store),
      model_(std::move(config.model)),
      replayQueue_(std::move(config.replayQueue)),
      pageQueue_(config.pageQueue ? std::move(config.pageQueue)
                                  : std::make_shared<platform::SerialQueue>("com.quillet.desktop.pageaudio")),
      defaults_(config.defaults),
      permission_(std::move(config.permission)),
      alerts_(config.alerts),
      outputKind_(std::move(config.outputKind)),
      log_(std::move(config.log)) {
  // The engines belong to the shared state, which queued work reaches through weak pointers; the
  // coordinator keeps only the functions that call them.
  shared_->streaming = std::move(config.engines.streaming);
  shared_->accurate = std::move(config.engines.accurate);
  // self_ is a shared cell holding this object's address. The destructor empties it, so a late
  // callback must check both that the cell still exists and that it isn't null.
  shared_->coordinator = self_;
  shared_->pageQueue = pageQueue_;
  shared_->atThemCheck = std::move(config.atThemCheck);
  engines_.prepare = std::move(config.engines.prepare);
  engines_.warm = std::move(config.engines.warm);
  engines_.unloadAccurateIfIdle = std::move(config.engines.unloadAccurateIfIdle);

  std::weak_ptr<Shared> weakShared = shared_;
  // Frames and levels go to the shared state directly and never touch the coordinator, so they
  // need only that state to be alive.
  system_->onFrame = [weakShared](const std::vector<std::uint8_t>& frame) {
    if (auto s = weakShared.lock()) s->systemFrame(frame);
  };
  system_->onLevel = [weakShared](float level) {
    if (auto s = weakShared.lock()) s->pageLevel = level;
  };
  std::weak_ptr<MeetingAudio*> weak = self_;
  // A failure reaches the main loop in order with the answers to starts: one that comes
  // before the current capture's start succeeded is an earlier run's, and nobody's now.
  system_->onFailed = [weak](const std::string& message) {
    auto self = weak.lock();
    if (!self || !*self) return;
    MeetingAudio& me = **self;
    if (!me.capture_ || !me.capture_->systemStarted) return;
    // Clearing this lets one failure through for each successful start: a second one, or one after
    // "audio.stop", finds it false and is dropped.
    me.capture_->systemStarted = false;
    me.sendOwner("audio.error", Object{{"stream", "them"}, {"code", "device_error"}, {"message", message}});
  };
  // Lines and errors go to the owner only from the streams of its current capture: those of
  // a capture that ended reach nobody, up to the last lines of its final pass.
  auto onLine = [weak](const EngineLine& line) {
    auto self = weak.lock();
    if (!self || !*self || !(*self)->currentStream(line.stream)) return;
    Object payload{{"stream", line.stream},       {"lineId", std::to_string(line.lineId)},
                   {"text", line.text},           {"start", line.start},
                   {"end", line.end},             {"final", line.final}};
    if (line.speaker) payload["speaker"] = *line.speaker;
    (*self)->sendOwner("transcribe.line", std::move(payload));
  };
  // An error that names no stream is the current capture's unless an ended one's streams are
  // still being finished.
  auto onError = [weak](const std::optional<std::string>& stream, const std::string& message) {
    auto self = weak.lock();
    if (!self || !*self || (stream ? !(*self)->currentStream(*stream) : (*self)->drainingEnded())) return;
    Object payload{{"message", message}};
    if (stream) payload["stream"] = *stream;
    (*self)->sendOwner("transcribe.error", std::move(payload));
  };
  for (TranscriptionEngine* engine : {shared_->streaming.get(), shared_->accurate.get()}) {
    engine->onLine = onLine;
    engine->onError = onError;
  }
  shared_->kept.log = [log = log_](const std::string& line) {
    if (log) log(line);
  };
  // Expired meetings go off the main loop.
  replayQueue_->post([weakShared, log = log_] {
    // The lock keeps the shared state alive for the whole sweep; if the coordinator went before
    // the task ran, nothing is swept.
    auto s = weakShared.lock();
    if (!s) return;
    const auto gone = s->kept.sweep(MeetingAudioStore::Clock::now());
    if (!gone.empty() && log)
      log("Deleted " + std::to_string(gone.size()) + " meeting(s) kept over " +
          std::to_string(MeetingAudioStore::keep_days) + " days");
  });
}

std::unique_ptr<MeetingAudio> MeetingAudio::make(platform::MainLoop& main, platform::DefaultsStore& defaults,
                                                 platform::Alerts& alerts,
                                                 std::function<AudioOutputKind()> outputKind) {
  LogFunction log = [](const std::string& line) { audiokit::log(line); };
  ModelStore& store = ModelStore::shared();
  // The store's Smaller set and its speaker set (the catalogue's, unless configured).
  const std::vector<ModelSet>& sets = store.config().bundledSets;
  // The first bundled set becomes the transcription model and the second the speaker set. With one
  // set only the model is replaced, and with none both keep the config's defaults.
  NativeTranscriberConfig native;
  native.store = &store;
  if (!sets.empty()) native.model = sets[0];
  if (sets.size() > 1) native.speakerSet = sets[1];
  native.main = &main;
  native.log = log;
  MeetingAudioConfig c;
  c.main = &main;
  c.system = std::make_unique<SystemAudioSession>(main, log);
  c.engines = MeetingEngines::of(std::make_unique<NativeTranscriber>(native),
                                 std::make_unique<ParakeetTranscriber>(main, log));
  c.library = &SpeechLibrary::shared();
  c.store = &store;
  // The coordinator gets the same set as the engine, so its installed check and its prepare
  // concern the model the engine was built with. `native` is therefore copied into the engine
  // above, not moved.
  c.model = native.model;
  c.keptRoot = MeetingAudioStore::default_root();
  c.replayQueue = std::make_shared<platform::SerialQueue>("Quillet meeting replay");
  c.defaults = &defaults;
  c.permission = systemCapturePermission();
  c.alerts = &alerts;
  c.outputKind = std::move(outputKind);
  c.log = log;
  return std::make_unique<MeetingAudio>(std::move(c));
}

// The cell is emptied before anything else, so callbacks that arrive during the teardown find no
// coordinator. The session goes next to end the frames, and then requests still waiting for an
// answer are failed with "unavailable" so that their pages don't wait forever.
MeetingAudio::~MeetingAudio() {
  *self_ = nullptr;
  shared_->closing = true;
  system_.reset();  // no more frames
  for (auto& waiting : waitingStarts_) waiting.reply.fail("unavailable");
  waitingStarts_.clear();
  for (auto& [name, use] : streams_)
    for (const auto& stop : use.stops) stop.fail("unavailable");
  streams_.clear();
  if (capture_ && capture_->explaining) capture_->explaining->fail("unavailable");
  // Replays are ended while their queue still exists.
  endReplays();
  replayQueue_.reset();
  // A task that has locked the shared state can keep the engines alive a little longer than this
  // object, so their callbacks are taken away here.
  shared_->streaming->onLine = nullptr;
  shared_->streaming->onError = nullptr;
  shared_->accurate->onLine = nullptr;
  shared_->accurate->onError = nullptr;
}

void MeetingAudio::say(const std::string& line) const {
  if (log_) log_(line);
}

// The count is read under the buffer's lock and is a snapshot: it may have changed by the time the
// caller uses it.
std::size_t MeetingAudio::heldSamples() const {
  std::lock_guard lock(shared_->bufferLock);
  return shared_->themBuffered;
}

const MeetingAudioStore& MeetingAudio::kept() const { return shared_->kept; }

// Streams are looked up under these three names only, so a stream with a new name would not count
// as running until it is added here.
bool MeetingAudio::anyStream(const TranscriptionEngine& engine) const {
  for (const char* s : {"me", "them", "room"})
    if (engine.hasStream(s)) return true;
  return false;
}

bool MeetingAudio::isTranscribing() const { return anyStream(*shared_->streaming) || anyStream(*shared_->accurate); }

bool MeetingAudio::capturingSystemAudio() const { return system_ && system_->running(); }

// Winds down in stages: the open streams are closed, both engines finish what they hold once all
// streams are gone, and only then are they stopped and `then` is called. Stopping an engine
// earlier could cut off its last lines.
void MeetingAudio::stopEngines(std::function<void()> then) {
  std::weak_ptr<Shared> weak = shared_;
  auto engines = [weak, then = std::move(then)] {
    auto shared = weak.lock();
    // The caller still gets its completion when the shared state is gone, as there is nothing left
    // to finish.
    if (!shared) return then ? then() : void();
    auto both = countdown(2, [weak, then] {
      // Finishing takes time, so the state is looked up again and not held by the closure.
      if (auto shared = weak.lock()) {
        shared->streaming->stopAll();
        shared->accurate->stopAll();
      }
      if (then) then();
    });
    shared->streaming->finishAll(both);
    shared->accurate->finishAll(both);
  };
  // Every stream is finished first, as its capture would finish it.
  auto allGone = countdown(streams_.size(), std::move(engines));
  // A stream that is already closing is waited for but not closed twice: with three streams, one
  // of them closing, the countdown expects three and `open` holds two. The names are collected
  // first so that the map may change while they close.
  std::vector<std::string> open;
  for (auto& [name, use] : streams_) {
    use.whenGone.push_back(allGone);
    if (!use.closing) open.push_back(name);
  }
  for (const auto& name : open) endReplays(std::nullopt, &name);
  closeStreams(open);
  windDownIfIdle();
}

// Returns false, without replying, for a type it doesn't handle, so the caller can offer the
// request elsewhere. A capture whose page has gone is ended first, whatever the type.
bool MeetingAudio::handleRequest(const BridgeMessage& request, BridgeHost& host, PageWindow* window,
                                 const BridgeReply& reply) {
  const std::string& type = request.type;
  endOrphanedCapture();
  if (type == "audio.start") {
    audioStart(request, host, window, reply);
  } else if (type == "transcribe.prepare") {
    prepare(request, host, reply);
  } else if (type == "transcribe.start") {
    transcribeStart(request, host, reply);
  } else if (type == "transcribe.replay") {
    replay(request, host, reply);
  } else if (type == "transcribe.stop") {
    transcribeStop(request, host, reply);
  } else if (type == "audio.stop") {
    // A page that doesn't own the capture changes nothing here but is answered with ok all the
    // same.
    audioStop(host);
    reply.send(ok());
  } else if (type == "audio.output") {
    reply.send(audio_output_payload(outputKind_ ? outputKind_() : AudioOutputKind::other));
  } else if (type == "speech.models" || type == "speech.choose" || type == "speech.download" ||
             type == "speech.remove") {
    speechRequest(request, host, reply);
  } else {
    return false;
  }
  return true;
}

// Ownership is taken before the request is checked, so a prepare that fails afterwards has still
// ended another page's meeting. Each path answers once, either early or from the completion.
void MeetingAudio::prepare(const BridgeMessage& request, BridgeHost& host, const BridgeReply& reply) {
  // Taking ownership while another page's meeting runs ends that meeting first, as
  // "audio.start" does; otherwise its audio would be dropped and its lines and kept files
  // pass to this page unseen.
  own(host);
  // Collects the distinct speaker settings the streams ask for, so equal ones are prepared once.
  // Streams of {speakers: true}, {} and a plain number give {false, true}, since a missing flag or
  // an entry that isn't an object counts as false. No streams at all gives {false}.
  std::set<bool> modes;
  if (const Array* streams = quillet::read_array(request.payload, "streams"))
    for (const Value& v : *streams) {
      const Object* o = v.if_object();
      modes.insert(o ? quillet::read_bool(*o, "speakers").value_or(false) : false);
    }
  if (modes.empty()) modes.insert(false);
  std::optional<std::string> requested;
  // A "model" sent without "speechChoice" is ignored, and the library chooses.
  if (request.read_bool("speechChoice").value_or(false)) requested = request.read_string("model");
  const auto choice = library_->choice(requested);
  if (!choice) return reply.fail("model_error:No speech model is available on this computer.");
  if (choice->fellBack)
    say("Speech model " + requested.value_or("chosen") + " isn't downloaded: this meeting uses " + choice->id);
  shared_->useParakeet = false;
  if (engines_.unloadAccurateIfIdle && engines_.unloadAccurateIfIdle()) say("Parakeet unloaded (idle)");
  const std::string base = request.read_string("modelBase").value_or("");
  // Read before the preparation, which may install the model, because the answer reports whether
  // it was there beforehand. An installed model needs no base; a missing one with an empty base is
  // refused, as there is nowhere to fetch it from.
  const bool ready = store_->isInstalled(model_);
  if (base.empty() && !ready) return reply.fail("bad_request");
  // Progress goes to the page that asked, even if another one owns the capture by then, and is
  // dropped once that page is gone.
  auto page = host.weakHandle();
  engines_.prepare(
      model_, modes, base,
      [page](const std::string& phase, double fraction) {
        if (auto p = page.lock(); p && *p) (*p)->send("transcribe.progress", Object{{"phase", phase}, {"fraction", fraction}});
      },
      [weak = std::weak_ptr<MeetingAudio*>(self_), reply, ready, id = choice->id, fellBack = choice->fellBack](
          std::exception_ptr error, bool speakersAvailable) {
        // The failure is answered even if the coordinator is gone; only the log line needs it.
        if (error) {
          const std::string text = describe(error);
          if (auto self = weak.lock(); self && *self) (*self)->say("Speech model load failed: " + text);
          return reply.fail("model_error:" + text);
        }
        reply.send(Object{{"ok", true},
                          {"modelWasReady", ready},
                          {"speakersAvailable", speakersAvailable},
                          {"model", id},
                          {"fellBack", fellBack}});
      });
}

// Needs no ownership, so any page may manage models during another's meeting. "speech.models"
// matches no branch and goes straight to the payload at the end, which "speech.choose" and
// "speech.remove" also send to show the new state.
void MeetingAudio::speechRequest(const BridgeMessage& request, BridgeHost& host, const BridgeReply& reply) {
  const std::string& type = request.type;
  const std::string model = request.read_string("model").value_or("");
  try {
    if (type == "speech.choose") {
      library_->choose(model);
    } else if (type == "speech.remove") {
      // A model whose engine has a stream is refused with "busy". Otherwise the engine is stopped
      // before the library removes the model, so that it doesn't go on using what is being
      // deleted.
      if (model == model_.id) {
        if (anyStream(*shared_->streaming)) return reply.fail("busy");
        shared_->streaming->stopAll();
      }
      if (ParakeetModels::is_parakeet(model)) {
        if (anyStream(*shared_->accurate)) return reply.fail("busy");
        shared_->accurate->stopAll();
      }
      library_->remove(model);
    } else if (type == "speech.download") {
      auto page = host.weakHandle();
      library_->download(
          model, request.read_string("modelBase").value_or(""),
          [page, model](double fraction) {
            if (auto p = page.lock(); p && *p) (*p)->send("speech.progress", Object{{"model", model}, {"fraction", fraction}});
          },
          [weak = std::weak_ptr<MeetingAudio*>(self_), reply](SpeechLibrary::Outcome outcome) {
            auto self = weak.lock();
            // A failed download is reported with or without the coordinator, but a success needs
            // its library for the payload and becomes "unavailable" without it.
            if (outcome) return reply.fail(speechCode(outcome, true));
            if (!self || !*self) return reply.fail("unavailable");
            reply.send((*self)->library_->payload());
          });
      // The completion answers a download; going on to the last line would answer it twice.
      return;
    }
  } catch (...) {
    // Also catches a download that throws before it gets going. The `false` then gives "failed"
    // for an unlisted error, while a library error such as kBusy keeps its own code.
    return reply.fail(speechCode(std::current_exception(), false));
  }
  reply.send(library_->payload());
}

}  // namespace quillet
