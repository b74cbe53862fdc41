// TextToSpeech: speaking. Utterances are synthesized on the synthesis queue and played one
// buffer at a time on the playback queue through one output, rebuilt when the rate or the
// device changes.
#include <chrono>
#include <limits>

#include "tts_internal.h"

namespace larkspur::voice {

using namespace std::chrono_literals;
using quillet::platform::PlaybackOutput;
using quillet::platform::Status;

namespace {

constexpr auto kStopSlice = 50ms;
constexpr auto kRenderDeadline = 2s;
constexpr auto kRenderPoll = 2ms;

// The completion of one scheduled buffer.
struct Played {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  Status status;
};

// An error handed from a queue to the waiting caller. A LarkspurError travels as a copy, so
// the caller throws an object of its own and no exception object is shared between threads.
class CarriedError {
 public:
  explicit operator bool() const { return larkspur_.has_value() || other_ != nullptr; }
  void take(const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const LarkspurError& e) {
      larkspur_ = e;
    } catch (...) {
      other_ = std::current_exception();
    }
  }
  [[noreturn]] void raise() const {
    if (larkspur_) throw LarkspurError(*larkspur_);
    std::rethrow_exception(other_);
  }

 private:
  std::optional<LarkspurError> larkspur_;
  std::exception_ptr other_;
};

// Waits for the completion of every utterance of one speak() call and keeps the first error
// reported by any of them.
struct SpeakState {
  std::mutex lock;
  std::condition_variable changed;
  size_t remaining = 0;
  CarriedError firstError;
};

}  // namespace

std::vector<std::string> TextToSpeech::utterancesOf(const std::string& text) {
  return api_->splitUtterances(text, language_, {});
}

TextToSpeech::Turn TextToSpeech::beginTurn() { return Turn{jobs_->generation()}; }

bool TextToSpeech::ended(Turn turn) { return jobs_->generation() != turn.stops; }

void TextToSpeech::queueSynthesis(Turn turn, const std::string& utterance,
                                  const std::optional<std::vector<TranscriberOption>>& options,
                                  std::optional<uint32_t> device, std::function<void(std::exception_ptr)> completion) {
  std::shared_ptr<Item> item = jobs_->add(turn.stops);
  item->completion = std::move(completion);
  item->device = device;
  // A stale job finishes through `jobs` before it touches `this`, which may be gone by then.
  synthQueue_->post([this, jobs = jobs_, item, utterance, options] {
    if (jobs->stale(*item)) return jobs->finish(item, nullptr);
    runSynthesis(item, utterance, options);
  });
  if (utteranceQueuedHook_) utteranceQueuedHook_();
}

void TextToSpeech::runSynthesis(std::shared_ptr<Item> item, std::string utterance,
                                std::optional<std::vector<TranscriberOption>> options) {
  TtsSynthesisResult made;
  try {
    made = synthesize(utterance, options);
  } catch (...) {
    // A stop or close() meanwhile drops the utterance quietly, whatever the core said.
    return jobs_->finish(item, jobs_->stale(*item) ? nullptr : std::current_exception());
  }
  if (made.samples.empty()) return jobs_->finish(item, nullptr);
  if (jobs_->stale(*item)) return jobs_->finish(item, nullptr);
  item->samples = std::move(made.samples);
  item->sampleRate = made.sampleRateHz;
  queuePlayback(std::move(item));
}

void TextToSpeech::queuePlayback(std::shared_ptr<Item> item) {
  // As for synthesis: a stale job touches only `jobs`.
  playbackQueue_->post([this, jobs = jobs_, item] {
    if (jobs->stale(*item)) return jobs->finish(item, nullptr);
    try {
      playBlocking(item->samples, item->sampleRate, item->device, item->generation);
    } catch (...) {
      return jobs->finish(item, std::current_exception());
    }
    jobs->finish(item, nullptr);
  });
}

void TextToSpeech::playBlocking(const std::vector<float>& samples, int32_t sampleRate,
                                std::optional<uint32_t> deviceID, uint64_t generation) {
  if (sampleRate <= 0)
    throw ttsMisuse("Cannot play audio at a sample rate of " + std::to_string(sampleRate) + " Hz.");
  if (samples.size() > std::numeric_limits<uint32_t>::max())
    throw ttsMisuse("The audio buffer could not be made: " + std::to_string(samples.size()) +
                    " samples are more than one buffer holds.");
  auto played = std::make_shared<Played>();
  {
    std::lock_guard lock(sayLock_);
    PlaybackOutput& engine = ensureEngine(sampleRate, deviceID);
    engine.schedule(samples.data(), samples.size(), [played](Status status) {
      std::lock_guard guard(played->lock);
      played->done = true;
      played->status = std::move(status);
      played->changed.notify_all();
    });
  }
  while (true) {
    {
      std::unique_lock guard(played->lock);
      if (played->changed.wait_for(guard, kStopSlice, [&] { return played->done; })) {
        if (played->status.ok()) return;
        guard.unlock();
        // The output is gone: the next buffer builds a new one.
        std::lock_guard lock(sayLock_);
        tearDownEngine();
        throw ttsMisuse(played->status.message());
      }
    }
    if (jobs_->generation() != generation) {
      std::lock_guard lock(sayLock_);
      if (sayEngine_) sayEngine_->stopPlayer();
      return;
    }
  }
}

PlaybackOutput& TextToSpeech::ensureEngine(int32_t sampleRate, std::optional<uint32_t> deviceID) {
  if (sayEngine_ && sayCachedSampleRate_ == sampleRate && sayCachedDeviceID_ == deviceID) return *sayEngine_;
  tearDownEngine();
  sayCachedDeviceID_ = deviceID;
  if (!playback_) playback_ = quillet::platform::makePulsePlayback();
  Status error;
  std::unique_ptr<PlaybackOutput> engine = playback_->start(sampleRate, deviceID, &error);
  if (!engine) throw ttsMisuse("Failed to start audio engine: " + error.message());
  // The first clock reading is remembered; a later, greater one shows that it renders.
  const auto started = pacing_.now();
  std::optional<int64_t> first;
  bool rendering = false;
  while (!rendering && pacing_.now() - started < kRenderDeadline) {
    const std::optional<int64_t> time = engine->renderTime();
    if (time && !first) first = time;
    rendering = time && *time > *first;
    if (!rendering) pacing_.sleep(kRenderPoll);
  }
  if (!rendering)
    throw ttsMisuse(
        "The audio output device started but is not playing anything. This usually means the system's audio "
        "hardware is powered down, as it is when the computer is asleep.");
  sayEngine_ = std::move(engine);
  sayCachedSampleRate_ = sampleRate;
  return *sayEngine_;
}

void TextToSpeech::tearDownEngine() {
  if (sayEngine_) sayEngine_->stopPlayer();
  sayEngine_.reset();
  sayCachedSampleRate_ = 0;
  sayCachedDeviceID_.reset();
}

// Every utterance of the text is queued before the wait; one that fails does not keep the
// later ones from being spoken, and the first error is thrown once all of them are done. All
// of them belong to the turn, so a stop() at any point of the queueing drops every one.
void TextToSpeech::speakIn(Turn turn, const std::string& text, std::optional<uint32_t> deviceID,
                           const std::optional<std::vector<TranscriberOption>>& options) {
  const std::vector<std::string> utterances = utterancesOf(text);
  if (utterances.empty()) return;
  auto state = std::make_shared<SpeakState>();
  state->remaining = utterances.size();
  for (const std::string& utterance : utterances) {
    queueSynthesis(turn, utterance, options, deviceID, [state](std::exception_ptr error) {
      std::lock_guard lock(state->lock);
      if (error && !state->firstError) state->firstError.take(error);
      if (--state->remaining == 0) state->changed.notify_all();
    });
  }
  std::unique_lock lock(state->lock);
  state->changed.wait(lock, [&] { return state->remaining == 0; });
  if (state->firstError) state->firstError.raise();
}

void TextToSpeech::speak(const std::string& text, std::optional<uint32_t> deviceID,
                         const std::optional<std::vector<TranscriberOption>>& options) {
  speakIn(beginTurn(), text, deviceID, options);
}

// A list is spoken one text after another, as one turn; the first text that throws ends it,
// and so does a stop().
void TextToSpeech::speakEach(const std::vector<std::string>& texts, std::optional<uint32_t> deviceID,
                             const std::optional<std::vector<TranscriberOption>>& options) {
  const Turn turn = beginTurn();
  for (const std::string& text : texts) {
    if (ended(turn)) return;
    speakIn(turn, text, deviceID, options);
  }
}

void TextToSpeech::say(const std::string& text, const std::optional<std::vector<TranscriberOption>>& options) {
  speak(text, std::nullopt, options);
}

void TextToSpeech::say(const std::vector<std::string>& texts,
                       const std::optional<std::vector<TranscriberOption>>& options) {
  speakEach(texts, std::nullopt, options);
}

void TextToSpeech::say(const std::string& text, std::optional<uint32_t> device,
                       const std::optional<std::vector<TranscriberOption>>& options) {
  speak(text, device, options);
}

void TextToSpeech::say(const std::vector<std::string>& texts, std::optional<uint32_t> device,
                       const std::optional<std::vector<TranscriberOption>>& options) {
  speakEach(texts, device, options);
}

void TextToSpeech::sayInBackground(const std::string& text,
                                   const std::optional<std::vector<TranscriberOption>>& options) {
  const Turn turn = beginTurn();
  std::vector<std::string> utterances;
  try {
    utterances = utterancesOf(text);
  } catch (...) {
    return;  // nobody waits for these utterances: their failures are dropped
  }
  for (const std::string& utterance : utterances) queueSynthesis(turn, utterance, options, std::nullopt, nullptr);
}

void TextToSpeech::enqueuePlayback(std::vector<float> samples, int32_t sampleRate, std::optional<uint32_t> deviceID,
                                   std::function<void(std::exception_ptr)> completion) {
  queueSamples(beginTurn(), std::move(samples), sampleRate, deviceID, std::move(completion));
}

void TextToSpeech::queueSamples(Turn turn, std::vector<float> samples, int32_t sampleRate,
                                std::optional<uint32_t> deviceID, std::function<void(std::exception_ptr)> completion) {
  std::shared_ptr<Item> item = jobs_->add(turn.stops);
  item->completion = std::move(completion);
  item->samples = std::move(samples);
  item->sampleRate = sampleRate;
  item->device = deviceID;
  queuePlayback(std::move(item));
}

void TextToSpeech::play(const TtsChunk& chunk) { play(chunk, beginTurn()); }

bool TextToSpeech::play(const TtsChunk& chunk, Turn turn) {
  if (chunk.samples.empty()) return !ended(turn);
  auto state = std::make_shared<SpeakState>();
  state->remaining = 1;
  queueSamples(turn, chunk.samples, chunk.sampleRateHz, std::nullopt, [state](std::exception_ptr error) {
    std::lock_guard lock(state->lock);
    if (error) state->firstError.take(error);
    state->remaining = 0;
    state->changed.notify_all();
  });
  std::unique_lock lock(state->lock);
  state->changed.wait(lock, [&] { return state->remaining == 0; });
  if (state->firstError) state->firstError.raise();
  return !ended(turn);
}

void TextToSpeech::wait() {
  std::unique_lock lock(jobs_->pendingLock);
  jobs_->pendingCondition.wait(lock, [&] { return jobs_->pendingCount <= 0; });
}

void TextToSpeech::stop() {
  jobs_->stop();
  std::lock_guard lock(sayLock_);
  if (sayEngine_) sayEngine_->stopPlayer();
}

void TextToSpeech::onUtteranceQueuedForTesting(std::function<void()> hook) { utteranceQueuedHook_ = std::move(hook); }

bool TextToSpeech::isTalking() {
  std::lock_guard lock(jobs_->pendingLock);
  return jobs_->pendingCount > 0;
}

}  // namespace larkspur::voice
