#include "quillet/speech/native_transcriber.h"

#include "native_lines.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include "larkspur/voice/larkspur_api.h"
#include "larkspur/voice/stream.h"
#include "larkspur/voice/transcriber.h"
#include "larkspur/voice/transcript_events.h"
#include "quillet/platform/serial_queue.h"
#include "quillet/speech/model_store.h"
#include "quillet/speech/speech_library.h"
#include "quillet/text.h"

namespace quillet {

namespace lv = larkspur::voice;

namespace {

constexpr const char* kNotLoaded = "The speech model isn't loaded";

// A loaded transcriber and the queue that every call into it runs on, freeing included: the
// transcriber goes on its own queue, which then runs out and is joined. An engine must
// therefore never be let go of on its own queue (`Core::letGo`).
struct Engine {
  Engine(std::shared_ptr<lv::Transcriber> t, const std::string& key)
      : transcriber(std::move(t)), queue(std::make_unique<platform::SerialQueue>("com.quillet.desktop.speech." + key)) {}
  ~Engine() {
    queue->post([t = std::move(transcriber)]() mutable { t.reset(); });
  }
  std::shared_ptr<lv::Transcriber> transcriber;
  std::unique_ptr<platform::SerialQueue> queue;  // declared last: joined first
};

// One open stream. `stream` is used and freed on the engine's queue only; it is emptied
// there once the stream has stopped, so audio that comes later finds nothing to feed.
struct ActiveStream {
  ActiveStream(std::string i, std::shared_ptr<Engine> e, std::shared_ptr<lv::Stream> s)
      : id(std::move(i)), engine(std::move(e)), stream(std::move(s)) {}
  ~ActiveStream() {
    if (stream) engine->queue->post([s = std::move(stream)]() mutable { s.reset(); });
  }
  ActiveStream(const ActiveStream&) = delete;
  ActiveStream& operator=(const ActiveStream&) = delete;

  std::string id;
  std::shared_ptr<Engine> engine;
  std::shared_ptr<lv::Stream> stream;
  double queued = 0;  // under the engine's lock
};

// "custom(message: "...", code: -1)" for the speech package's errors, what() for others.
std::string printed(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const lv::LarkspurError& e) {
    static const char* kinds[] = {"unknown", "invalidHandle", "invalidArgument", "busy", "custom"};
    return std::string(kinds[static_cast<int>(e.kind())]) + "(message: \"" + e.message() +
           "\", code: " + std::to_string(e.errorCode()) + ")";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

}  // namespace

std::optional<EngineLine> engineLineFor(const std::string& stream, const lv::TranscriptEvent& event) {
  const auto& line = event.line();
  bool final;
  switch (event.kind()) {
    case lv::TranscriptEventKind::lineCompleted:
      final = true;
      break;
    case lv::TranscriptEventKind::lineSpeakersChanged:
      if (!line.isComplete) return std::nullopt;
      final = true;
      break;
    case lv::TranscriptEventKind::lineTextChanged:
      if (line.isComplete) return std::nullopt;
      final = false;
      break;
    default:
      return std::nullopt;
  }
  const auto text = trim_whitespace(line.text);
  if (text.empty()) return std::nullopt;
  EngineLine out;
  out.stream = stream;
  out.lineId = line.lineId;
  out.text = std::string(text);
  out.start = static_cast<double>(line.startTime);
  // Added in single precision, as the core's times are.
  out.end = static_cast<double>(line.startTime + line.duration);
  if (!line.speakerSpans.empty()) out.speaker = static_cast<int>(line.speakerSpans.front().speakerIndex);
  out.final = final;
  return out;
}

struct NativeTranscriber::Core {
  explicit Core(NativeTranscriberConfig c) : config(std::move(c)), model(config.model) {}

  NativeTranscriberConfig config;
  std::weak_ptr<Core> self;
  std::atomic<bool> alive{true};
  NativeTranscriber* owner = nullptr;  // main loop only

  mutable std::mutex lock;
  std::map<std::string, std::shared_ptr<Engine>> engines;
  std::map<std::string, std::shared_ptr<ActiveStream>> streams;
  bool speakersAvailable = true;
  std::int64_t generation = 0;
  ModelSet model;  // main loop only

  platform::SerialQueue loadQueue{"com.quillet.desktop.speech.load"};

  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks;  // main loop only

  void log(const std::string& line) const {
    if (config.log) config.log(line);
  }

  // Runs `fn` with the owner on the main loop, unless it is gone by then.
  void onMain(std::function<void(NativeTranscriber&)> fn) {
    config.main->post([weak = self, fn = std::move(fn)] {
      if (auto c = weak.lock(); c && c->owner) fn(*c->owner);
    });
  }
  void postDone(std::function<void()> fn) {
    config.main->post([weak = self, fn = std::move(fn)] {
      if (auto c = weak.lock(); c && c->owner && fn) fn();
    });
  }
  // Lets go of what holds an engine off that engine's queue, which must never be joined
  // from itself: on the load queue, so the main loop never waits for a free either.
  void letGo(std::shared_ptr<void> held) {
    if (held) loadQueue.post([held = std::move(held)]() mutable { held.reset(); });
  }

  void startTask(std::function<void(std::stop_token)> work) {
    std::erase_if(tasks, [](const Task& t) { return t.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks.push_back(Task{std::jthread([work = std::move(work), done](std::stop_token stop) {
                           work(stop);
                           *done = true;
                         }),
                         done});
  }

  std::shared_ptr<Engine> lookup(const ModelSet& set, bool spk) const {  // lock held
    for (const auto& key : {engineKey(set, spk), engineKey(set, false), engineKey(set, true)})
      if (auto it = engines.find(key); it != engines.end()) return it->second;
    return nullptr;
  }

  void report(EngineLine line) {
    onMain([line = std::move(line)](NativeTranscriber& t) {
      if (t.onLine) t.onLine(line);
    });
  }

  void postError(const std::string& stream, std::string message) {
    onMain([stream, message = std::move(message)](NativeTranscriber& t) {
      if (t.onError) t.onError(stream, message);
    });
  }

  lv::TranscriptEventHandler listener(const std::string& stream) {
    return [weak = self, stream](const lv::TranscriptEvent& event) {
      auto c = weak.lock();
      if (!c || !c->alive) return;
      if (event.kind() == lv::TranscriptEventKind::error) {
        c->postError(stream, static_cast<const lv::TranscriptError&>(event).message());
      } else if (auto line = engineLineFor(stream, event)) {
        c->report(std::move(*line));
      }
    };
  }

  // On the stream's engine queue, behind its audio: the last pass, then the core stream is
  // freed and the stream leaves. A stream stopped already (stopped twice, or replaced) only
  // leaves.
  void stopStep(std::shared_ptr<ActiveStream> active, std::function<void()> done) {
    if (active->stream) {
      try {
        active->stream->stop();
      } catch (...) {
        log("Stream stop failed: " + printed(std::current_exception()));
      }
      active->stream.reset();
    }
    {
      std::lock_guard g(lock);
      auto it = streams.find(active->id);
      if (it != streams.end() && it->second == active) streams.erase(it);
    }
    config.main->post(std::move(done));
    letGo(std::move(active));
  }

  // Stops every open stream; `done` runs on the main loop once all have stopped.
  void stopEvery(std::function<void()> done) {
    std::vector<std::shared_ptr<ActiveStream>> open;
    {
      std::lock_guard g(lock);
      for (const auto& [id, s] : streams) open.push_back(s);
    }
    auto leave = countdown(open.size(), std::move(done));  // called on the main loop only
    for (auto& active : open) {
      Engine& engine = *active->engine;
      engine.queue->post([this, active = std::move(active), leave]() mutable { stopStep(std::move(active), leave); });
    }
  }
};

std::string NativeTranscriber::engineKey(const ModelSet& set, bool speakers) {
  return set.id + "." + (speakers ? "spk" : "plain");
}

NativeTranscriber::NativeTranscriber(NativeTranscriberConfig config)
    : core_(std::make_shared<Core>(std::move(config))) {
  core_->self = core_;
  core_->owner = this;
  if (!core_->config.makeTranscriber) {
    core_->config.makeTranscriber = [](const std::string& path, lv::ModelArch arch,
                                       const std::vector<lv::TranscriberOption>& options) {
      return lv::Transcriber::create(path, arch, options);
    };
  }
}

NativeTranscriber::~NativeTranscriber() {
  core_->alive = false;
  core_->owner = nullptr;
  core_->tasks.clear();  // asks downloads to stop and waits for loads
  std::map<std::string, std::shared_ptr<ActiveStream>> streams;
  std::map<std::string, std::shared_ptr<Engine>> engines;
  {
    std::lock_guard g(core_->lock);
    streams.swap(core_->streams);
    engines.swap(core_->engines);
  }
  // Every engine's queued tasks run now (queued audio is skipped), while the core they refer
  // to is still here. A start that was running may have posted the stop of the stream it
  // replaced to another engine during the first pass, so a second pass runs that too.
  std::set<std::shared_ptr<Engine>> queues;
  for (const auto& [key, engine] : engines) queues.insert(engine);
  for (const auto& [id, active] : streams) queues.insert(active->engine);
  for (int pass = 0; pass < 2; ++pass)
    for (const auto& engine : queues) (void)engine->queue->sync([] {});
  // What that work let go of goes next, then the open streams: each core stream is freed on
  // its engine's queue, and each transcriber after them on the same queue, which is then
  // joined (the last references are these).
  (void)core_->loadQueue.sync([] {});
  streams.clear();
  engines.clear();
  queues.clear();
}

const ModelSet& NativeTranscriber::model() const { return core_->model; }

bool NativeTranscriber::speakersAvailable() const {
  std::lock_guard g(core_->lock);
  return core_->speakersAvailable;
}

std::vector<std::string> NativeTranscriber::engineKeys() const {
  std::lock_guard g(core_->lock);
  std::vector<std::string> keys;
  for (const auto& [k, e] : core_->engines) keys.push_back(k);
  return keys;
}

void NativeTranscriber::load(const ModelSet& set, bool speakers, std::optional<std::int64_t> generation) {
  Core& c = *core_;
  const std::string key = engineKey(set, speakers);
  {
    std::lock_guard g(c.lock);
    if (c.engines.count(key)) return;
  }
  ModelStore& store = *c.config.store;
  const std::string path = store.folder(set).string();
  // Lines never need their audio here, and keeping it would grow the memory of a stream
  // for as long as it runs.
  std::vector<lv::TranscriberOption> options{{"decode_incomplete_lines", "false"},
                                             {"return_audio_data", "false"}};
  if (speakers) {
    options.push_back({"identify_speakers", "true"});
    options.push_back({"diarization_analyze_cadence", "2.0"});
    options.push_back({"diarization_model_dir", store.folder(c.config.speakerSet).string()});
  }
  const lv::ModelArch arch = lv::modelArchFromRaw(set.arch).value_or(lv::ModelArch::smallStreaming);
  const std::string label = set.id + (speakers ? " with speakers" : "") + (store.isBundled(set) ? " (built in)" : "");

  std::exception_ptr error;
  (void)c.loadQueue.sync([&] {
    {
      std::lock_guard g(c.lock);
      if (c.engines.count(key)) return;
    }
    const auto began = std::chrono::steady_clock::now();
    std::shared_ptr<lv::Transcriber> transcriber;
    try {
      transcriber = c.config.makeTranscriber(path, arch, options);
    } catch (...) {
      error = std::current_exception();
      return;
    }
    auto engine = std::make_shared<Engine>(std::move(transcriber), key);
    bool kept = false;
    {
      std::lock_guard g(c.lock);
      if (!generation || *generation == c.generation) {
        c.engines[key] = engine;
        kept = true;
      }
    }
    engine.reset();  // one not kept frees its transcriber on its own queue here
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    c.log("Loaded " + label + " in " + seconds + " s" + (kept ? "" : ", not kept (unloaded meanwhile)"));
  });
  if (error) std::rethrow_exception(error);
}

void NativeTranscriber::warm(const ModelSet& set, bool speakers) {
  Core& c = *core_;
  ModelStore& store = *c.config.store;
  if (!store.isInstalled(set)) return;
  const bool spk = speakers && store.isInstalled(c.config.speakerSet);
  std::int64_t generation;
  std::vector<std::shared_ptr<Engine>> dropped;
  {
    std::lock_guard g(c.lock);
    if (!c.streams.empty()) return;
    for (auto it = c.engines.begin(); it != c.engines.end();) {
      if (it->first != engineKey(set, spk)) {
        dropped.push_back(std::move(it->second));
        it = c.engines.erase(it);
      } else {
        ++it;
      }
    }
    generation = c.generation;
  }
  c.letGo(std::make_shared<std::vector<std::shared_ptr<Engine>>>(std::move(dropped)));
  c.model = set;
  c.startTask([this, set, spk, generation](std::stop_token) {
    try {
      load(set, spk, generation);
    } catch (...) {
      core_->log("Speech model warm-up failed: " + describe(std::current_exception()));
    }
  });
}

void NativeTranscriber::prepare(const ModelSet& set, std::set<bool> speakerModes, const std::string& base,
                                Progress progress, PrepareCompletion completion) {
  Core& c = *core_;
  c.model = set;
  c.startTask([this, set, speakerModes, base, progress, completion](std::stop_token stop) {
    Core& c = *core_;
    ModelStore& store = *c.config.store;
    auto fail = [&](std::exception_ptr error) {
      c.postDone([completion, error] {
        if (completion) completion(error, false);
      });
    };
    auto phase = [&](const std::string& name, double fraction) {
      c.postDone([progress, name, fraction] {
        if (progress) progress(name, fraction);
      });
    };
    // The store already posts its fractions to the main loop.
    auto onDownload = [weak = c.self, progress](double fraction) {
      if (auto core = weak.lock(); core && core->owner && progress) progress("download", fraction);
    };
    const bool wantSpeakers = speakerModes.count(true) != 0;
    std::vector<ModelSet> sets{set};
    if (wantSpeakers) sets.push_back(c.config.speakerSet);
    try {
      store.download(sets, base, onDownload, stop);
    } catch (...) {
      const auto first = std::current_exception();
      if (!wantSpeakers) return fail(first);
      try {
        store.download({set}, base, onDownload, stop);
      } catch (...) {
        return fail(std::current_exception());
      }
      c.log("Speaker identification models unavailable: " + describe(first));
    }
    phase("load", 0.0);
    const bool installed = store.isInstalled(c.config.speakerSet);
    std::vector<std::shared_ptr<Engine>> dropped;
    {
      std::lock_guard g(c.lock);
      if (c.streams.empty()) {
        std::set<std::string> keep;
        for (bool m : speakerModes) keep.insert(engineKey(set, m && installed));
        for (auto it = c.engines.begin(); it != c.engines.end();) {
          if (!keep.count(it->first)) {
            dropped.push_back(std::move(it->second));
            it = c.engines.erase(it);
          } else {
            ++it;
          }
        }
      }
    }
    c.letGo(std::make_shared<std::vector<std::shared_ptr<Engine>>>(std::move(dropped)));
    for (bool m : speakerModes) {  // a std::set<bool> runs false before true
      try {
        load(set, m && installed, std::nullopt);
      } catch (...) {
        return fail(std::current_exception());
      }
    }
    bool available;
    {
      std::lock_guard g(c.lock);
      c.speakersAvailable = installed || !wantSpeakers;
      available = c.speakersAvailable;
    }
    phase("load", 1.0);
    c.postDone([completion, available] {
      if (completion) completion(nullptr, available);
    });
  });
}

void NativeTranscriber::start(const std::string& id, bool speakers, Completion completion) {
  Core& c = *core_;
  std::shared_ptr<Engine> engine;
  {
    std::lock_guard g(c.lock);
    engine = c.lookup(c.model, speakers && c.speakersAvailable);
  }
  if (!engine) {
    if (completion) completion(std::string(kNotLoaded));
    return;
  }
  Engine& queue = *engine;
  queue.queue->post([weak = c.self, engine = std::move(engine), id, completion]() mutable {
    auto core = weak.lock();
    if (!core) return;
    Core& c = *core;
    // This task runs on the engine's queue: its hold on the engine goes elsewhere.
    struct LetGo {
      Core& c;
      std::shared_ptr<Engine>& engine;
      ~LetGo() { c.letGo(std::move(engine)); }
    } letGo{c, engine};
    if (!c.alive) {
      c.config.main->post([completion] {
        if (completion) completion(std::string("The transcriber was released"));
      });
      return;
    }
    std::shared_ptr<ActiveStream> old;
    {
      std::lock_guard g(c.lock);
      if (auto it = c.streams.find(id); it != c.streams.end()) {
        old = std::move(it->second);
        c.streams.erase(it);
      }
    }
    if (old) {
      // The replaced stream's last lines still come, under the same id; its stop errors are
      // of no interest. It is stopped and freed on its own engine's queue.
      auto stopOld = [&c, old]() mutable {
        if (old->stream) {
          try {
            old->stream->stop();
          } catch (...) {
          }
          old->stream.reset();
        }
        c.letGo(std::move(old));
      };
      if (old->engine == engine) {
        stopOld();
      } else {
        Engine& other = *old->engine;
        other.queue->post(std::move(stopOld));
      }
    }
    std::shared_ptr<lv::Stream> stream;
    try {
      stream = engine->transcriber->createStream(0.5, 0, 0);
      stream->addListener(c.listener(id));
      stream->start();
    } catch (...) {
      stream.reset();
      const std::string text = describe(std::current_exception());
      c.postDone([completion, text] {
        if (completion) completion(text);
      });
      return;
    }
    auto active = std::make_shared<ActiveStream>(id, engine, std::move(stream));
    {
      std::lock_guard g(c.lock);
      c.streams[id] = active;
    }
    c.letGo(std::move(active));
    c.postDone([completion] {
      if (completion) completion(std::nullopt);
    });
  });
}

void NativeTranscriber::feed(const std::string& id, std::vector<float> samples) {
  if (samples.empty()) return;
  Core& c = *core_;
  std::shared_ptr<ActiveStream> active;
  const double seconds = static_cast<double>(samples.size()) / 16000.0;
  {
    std::lock_guard g(c.lock);
    auto it = c.streams.find(id);
    if (it == c.streams.end()) return;
    active = it->second;
    active->queued += seconds;
  }
  Engine& engine = *active->engine;
  engine.queue->post([&c, active = std::move(active), samples = std::move(samples), seconds]() mutable {
    // Once the engine is being released nobody hears the lines: the audio is not decoded.
    // A stream that has stopped meanwhile takes nothing more.
    if (c.alive && active->stream) {
      try {
        active->stream->addAudio(samples, 16000);
      } catch (...) {
        c.postError(active->id, describe(std::current_exception()));
      }
    }
    {
      std::lock_guard g(c.lock);
      active->queued -= seconds;
    }
    c.letGo(std::move(active));
  });
}

bool NativeTranscriber::hasStream(const std::string& id) const {
  std::lock_guard g(core_->lock);
  return core_->streams.count(id) != 0;
}

double NativeTranscriber::queuedSeconds(const std::string& id) const {
  std::lock_guard g(core_->lock);
  auto it = core_->streams.find(id);
  return it == core_->streams.end() ? 0.0 : it->second->queued;
}

void NativeTranscriber::finish(const std::string& id, Done then) {
  Core& c = *core_;
  std::shared_ptr<ActiveStream> active;
  {
    std::lock_guard g(c.lock);
    auto it = c.streams.find(id);
    if (it != c.streams.end()) active = it->second;
  }
  if (!active) {
    if (then) then();
    return;
  }
  Done done = then ? std::move(then) : Done([] {});
  Engine& engine = *active->engine;
  engine.queue->post([&c, active = std::move(active), done]() mutable { c.stopStep(std::move(active), done); });
}

void NativeTranscriber::finishAll(Done then) {
  bool idle;
  {
    std::lock_guard g(core_->lock);
    idle = core_->streams.empty();
  }
  if (idle) {
    if (then) then();
    return;
  }
  core_->stopEvery([then = std::move(then)] {
    if (then) then();
  });
}

void NativeTranscriber::stopAll() {
  auto dropEngines = [weak = core_->self] {
    auto c = weak.lock();
    if (!c) return;
    auto engines = std::make_shared<std::map<std::string, std::shared_ptr<Engine>>>();
    {
      std::lock_guard g(c->lock);
      engines->swap(c->engines);
      ++c->generation;
    }
    c->letGo(std::move(engines));
  };
  bool idle;
  {
    std::lock_guard g(core_->lock);
    idle = core_->streams.empty();
  }
  if (idle) {
    dropEngines();
    return;
  }
  core_->stopEvery(std::move(dropEngines));
}

}  // namespace quillet
