#include "quillet/speech/parakeet_transcriber.h"

#include <cstdio>
#include <deque>
#include <optional>
#include <utility>

#include "parakeet_stream.h"
#include "quillet/phrase_lines.h"
#include "quillet/platform/serial_queue.h"
#include "quillet/text.h"

namespace quillet {

using parakeet::Stream;

struct ParakeetTranscriber::Core : parakeet::Engine {
  struct Job {
    std::shared_ptr<Stream> stream;
    SpeechPhrase phrase;
  };

  Core(platform::Executor& mainLoop, LogFunction logFn) : main(mainLoop), log(std::move(logFn)) {}

  platform::Executor& main;
  LogFunction log;
  std::weak_ptr<Core> self;
  ParakeetTranscriber* owner = nullptr;  // main thread only; cleared when the owner goes

  mutable std::mutex lock;
  std::shared_ptr<AccurateRecognizer> asr;
  std::shared_ptr<OfflineDiarizer> diarizer;
  std::map<std::string, std::shared_ptr<Stream>> streams;
  std::deque<Job> jobs;
  bool draining = false;
  std::vector<std::function<void()>> idleWaiters;
  std::uint64_t nextLineId = 1;
  std::int64_t generation = 0;
  // One serial queue per stream id, kept for the engine's life: a replacing stream queues
  // behind the audio of the one it replaces. The worker runs the drain and closing work.
  std::map<std::string, std::unique_ptr<platform::SerialQueue>> queues;
  std::unique_ptr<platform::SerialQueue> worker =
      std::make_unique<platform::SerialQueue>("com.quillet.desktop.parakeet.drain");

  // Runs `fn` with the owner on the main loop, unless the engine is gone by then.
  void onMain(std::function<void(ParakeetTranscriber&)> fn) {
    main.post([weak = self, fn = std::move(fn)] {
      if (auto core = weak.lock(); core && core->owner) fn(*core->owner);
    });
  }

  platform::SerialQueue& queueFor(const std::string& id) {  // lock held
    auto& q = queues[id];
    if (!q) q = std::make_unique<platform::SerialQueue>("com.quillet.desktop.parakeet." + id);
    return *q;
  }

  // parakeet::Engine
  void logLine(const std::string& line) override {
    if (log) log(line);
  }
  std::shared_ptr<OfflineDiarizer> currentDiarizer() override {
    std::lock_guard g(lock);
    return diarizer;
  }
  double uptimeSeconds() override {
    return std::chrono::duration<double>(main.clock().uptime()).count();
  }
  void sendLine(EngineLine line) override {
    onMain([line = std::move(line)](ParakeetTranscriber& t) {
      if (t.onLine) t.onLine(line);
    });
  }

  void enqueue(const std::shared_ptr<Stream>& stream, SpeechPhrase phrase) {
    {
      std::lock_guard g(lock);
      stream->queuedJobSeconds += static_cast<double>(phrase.samples.size()) / 16000.0;
      jobs.push_back(Job{stream, std::move(phrase)});
      if (draining) return;
      draining = true;
    }
    worker->post([this] { drain(); });
  }

  void drain() {
    for (;;) {
      std::optional<Job> job;
      std::vector<std::function<void()>> waiters;
      {
        std::lock_guard g(lock);
        if (jobs.empty()) {
          // Leaving the loop and taking the waiters is one step: a finish that arrives
          // after it finds the engine idle and runs its own closing work.
          draining = false;
          waiters.swap(idleWaiters);
        } else {
          job = std::move(jobs.front());
          jobs.pop_front();
        }
      }
      if (!job) {
        for (auto& w : waiters) w();
        return;
      }
      try {
        decode(*job);
      } catch (const std::exception& e) {
        const std::string text = e.what();
        logLine("Parakeet: a phrase failed: " + text);
        onMain([stream = job->stream->id, text](ParakeetTranscriber& t) {
          if (t.onError) t.onError(stream, text);
        });
      }
      std::lock_guard g(lock);
      job->stream->queuedJobSeconds -= static_cast<double>(job->phrase.samples.size()) / 16000.0;
    }
  }

  void decode(Job& job) {
    std::shared_ptr<AccurateRecognizer> recognizer;
    {
      std::lock_guard g(lock);
      recognizer = asr;
    }
    if (!recognizer) return;  // unloaded meanwhile: the phrase is dropped
    auto state = recognizer->makeDecoderState(2);
    const AccurateResult result = recognizer->transcribe(job.phrase.samples, *state);

    std::vector<SpeechToken> tokens;
    if (result.tokenTimings)
      for (const auto& t : *result.tokenTimings) tokens.push_back(SpeechToken{t.token, t.start});
    const double start = job.phrase.start;
    const double end = job.phrase.end();
    const double duration = end - start;

    Stream& s = *job.stream;
    std::vector<SpeakerTurn> turns;
    std::optional<int> fallback;
    if (s.speakers) {
      s.maybeRegroup(*this);
      turns = SpeakerRegroup::turns(start, end, s.segments, s.labels);
      fallback = s.lastSpeaker.value_or(0);
    }
    auto lines = PhraseSplit::lines(tokens, turns, duration, fallback);
    if (lines.empty() && tokens.empty()) {
      const auto text = trim_whitespace(result.text);
      if (!text.empty()) lines.push_back(PhraseLine{std::string(text), 0, duration, fallback});
    }
    for (auto& line : lines) {
      std::uint64_t id;
      {
        std::lock_guard g(lock);
        id = nextLineId++;
      }
      if (line.speaker) s.lastSpeaker = line.speaker;
      const double a = start + line.start;
      const double b = start + line.end;
      s.lines.push_back(SpeakerRegroup::Line{id, a, b, line.speaker});
      s.texts[id] = parakeet::SentText{line.text, a, b};
      sendLine(EngineLine{s.id, id, line.text, a, b, line.speaker, true});
    }
  }

  // Runs `work` once no phrase is queued or decoding.
  void whenIdle(std::function<void()> work) {
    {
      std::lock_guard g(lock);
      if (!jobs.empty() || draining) {
        idleWaiters.push_back(std::move(work));
        return;
      }
    }
    work();
  }

  // On the stream's queue: the last phrase, then no more audio, then (once every phrase is
  // decoded) the final speaker pass and the callback.
  void finishOnQueue(const std::shared_ptr<Stream>& stream, std::function<void()> leave) {
    stream->segmenter->flush();
    stream->stopped = true;
    whenIdle([this, stream, leave = std::move(leave)] {
      worker->post([this, stream, leave] {
        stream->regroup(*this, true);
        {
          std::lock_guard g(lock);
          auto it = streams.find(stream->id);
          if (it != streams.end() && it->second == stream) streams.erase(it);
        }
        main.post(leave);
      });
    });
  }

  // Finishes every open stream; `done` runs on the main loop once all have finished.
  void finishEvery(std::function<void()> done) {
    std::vector<std::pair<std::shared_ptr<Stream>, platform::SerialQueue*>> open;
    {
      std::lock_guard g(lock);
      for (const auto& [id, s] : streams) open.emplace_back(s, &queueFor(id));
    }
    auto leave = countdown(open.size(), std::move(done));  // called on the main loop only
    for (auto& [stream, queue] : open)
      queue->post([this, stream, leave] { finishOnQueue(stream, leave); });
  }

  // The models an unload took, to be let go of once the lock is released.
  struct Unloaded {
    bool had = false;  // a recogniser had been loaded
    std::shared_ptr<AccurateRecognizer> asr;
    std::shared_ptr<OfflineDiarizer> diarizer;
  };
  Unloaded unloadIfIdleLocked() {
    if (!streams.empty()) return {};
    ++generation;
    Unloaded out;
    out.had = asr != nullptr;
    out.asr = std::move(asr);
    out.diarizer = std::move(diarizer);
    return out;
  }
  bool unloadIfIdle() {
    Unloaded taken;
    {
      std::lock_guard g(lock);
      taken = unloadIfIdleLocked();
    }
    return taken.had;
  }

  // The streams' queues run out first (their audio may still queue phrases), then the
  // worker is left to decode what is queued. The drain hands the closing work of finished
  // streams to the worker itself, so the worker goes only once nothing can post to it.
  void shutdown() {
    std::map<std::string, std::unique_ptr<platform::SerialQueue>> q;
    {
      std::lock_guard g(lock);
      q.swap(queues);
    }
    q.clear();
    for (;;) {
      (void)worker->sync([] {});
      std::lock_guard g(lock);
      if (!draining && jobs.empty()) break;
    }
    worker.reset();
  }
};

ParakeetTranscriber::ParakeetTranscriber(platform::Executor& main, LogFunction log)
    : core_(std::make_shared<Core>(main, std::move(log))) {
  core_->self = core_;
  core_->owner = this;
  setAccurateSpeechOfflineMode(true);
}

ParakeetTranscriber::~ParakeetTranscriber() {
  core_->owner = nullptr;
  core_->shutdown();
}

void ParakeetTranscriber::start(const std::string& id, bool speakers, Completion completion) {
  Core& c = *core_;
  bool ok = false;
  platform::SerialQueue* queue = nullptr;
  std::shared_ptr<Stream> old;
  {
    std::lock_guard g(c.lock);
    if (c.asr) {
      queue = &c.queueFor(id);
      if (auto it = c.streams.find(id); it != c.streams.end()) old = it->second;
      auto stream = std::make_shared<Stream>(id, speakers && c.diarizer != nullptr);
      std::weak_ptr<Stream> weak = stream;
      stream->segmenter = std::make_unique<PhraseSegmenter>([&c, weak](SpeechPhrase phrase) {
        if (auto s = weak.lock()) c.enqueue(s, std::move(phrase));
      });
      c.streams[id] = std::move(stream);
      ok = true;
    }
  }
  if (old) {
    // The replaced stream takes no more audio; the phrase its segmenter holds is still
    // decoded, but it gets no final pass and nobody is called back for it.
    queue->post([old = std::move(old)] {
      old->segmenter->flush();
      old->stopped = true;
    });
  }
  c.main.post([completion = std::move(completion), ok] {
    if (completion) completion(ok ? std::nullopt : std::optional<std::string>(kNotLoaded));
  });
}

void ParakeetTranscriber::feed(const std::string& id, std::vector<float> samples) {
  if (samples.empty()) return;
  Core& c = *core_;
  const double seconds = static_cast<double>(samples.size()) / 16000.0;
  std::shared_ptr<Stream> stream;
  platform::SerialQueue* queue;
  {
    std::lock_guard g(c.lock);
    auto it = c.streams.find(id);
    if (it == c.streams.end()) return;
    stream = it->second;
    stream->queuedSeconds += seconds;
    queue = &c.queueFor(id);
  }
  queue->post([&c, stream = std::move(stream), samples = std::move(samples), seconds] {
    stream->push(c, samples);
    std::lock_guard g(c.lock);
    stream->queuedSeconds -= seconds;
  });
}

bool ParakeetTranscriber::hasStream(const std::string& id) const {
  std::lock_guard g(core_->lock);
  return core_->streams.count(id) != 0;
}

double ParakeetTranscriber::queuedSeconds(const std::string& id) const {
  std::lock_guard g(core_->lock);
  auto it = core_->streams.find(id);
  return it == core_->streams.end() ? 0.0 : it->second->queuedSeconds + it->second->queuedJobSeconds;
}

void ParakeetTranscriber::finish(const std::string& id, Done then) {
  Core& c = *core_;
  std::shared_ptr<Stream> stream;
  platform::SerialQueue* queue = nullptr;
  {
    std::lock_guard g(c.lock);
    auto it = c.streams.find(id);
    if (it != c.streams.end()) {
      stream = it->second;
      queue = &c.queueFor(id);
    }
  }
  if (!stream) {
    if (then) then();
    return;
  }
  Done leave = then ? std::move(then) : Done([] {});
  queue->post([&c, stream = std::move(stream), leave = std::move(leave)] { c.finishOnQueue(stream, leave); });
}

void ParakeetTranscriber::finishAll(Done then) {
  bool idle;
  {
    std::lock_guard g(core_->lock);
    idle = core_->streams.empty();
  }
  if (idle) {
    if (then) then();
    return;
  }
  core_->finishEvery([then = std::move(then)] {
    if (then) then();
  });
}

void ParakeetTranscriber::stopAll() {
  auto unload = [weak = std::weak_ptr<Core>(core_)] {
    auto core = weak.lock();
    if (core && core->unloadIfIdle()) core->logLine("Parakeet unloaded (idle)");
  };
  bool idle;
  {
    std::lock_guard g(core_->lock);
    idle = core_->streams.empty();
  }
  if (idle) {
    unload();  // nothing open: at once
    return;
  }
  core_->finishEvery(std::move(unload));
}

bool ParakeetTranscriber::unloadIfIdle() { return core_->unloadIfIdle(); }

std::int64_t ParakeetTranscriber::generation() const {
  std::lock_guard g(core_->lock);
  return core_->generation;
}

void ParakeetTranscriber::setModelsForTesting(std::shared_ptr<AccurateRecognizer> asr,
                                              std::shared_ptr<OfflineDiarizer> diarizer) {
  std::lock_guard g(core_->lock);
  std::swap(core_->asr, asr);
  std::swap(core_->diarizer, diarizer);
}

void setAccurateSpeechOfflineMode(bool) {}

void Int16SampleSource::read(float* out, std::int64_t offset, std::int64_t count) const {
  const auto size = static_cast<std::int64_t>(samples_.size());
  for (std::int64_t i = 0; i < count; ++i) {
    const std::int64_t at = offset + i;
    out[i] = (at >= 0 && at < size) ? static_cast<float>(samples_[static_cast<std::size_t>(at)]) / 32767.0f : 0.0f;
  }
}

}  // namespace quillet
