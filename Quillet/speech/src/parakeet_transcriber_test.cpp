/*
 * Drives the engine from feeding audio to receiving lines, with scripted models in place of real
 * ones, and checks stream bookkeeping on its own. In the engine tests, queues and decoding run on
 * real threads while the main loop advances only when the test runs it, so results are awaited by
 * alternating loop runs with short sleeps. Scripted answers are taken in decoding order across all
 * streams, so a test that uses two streams finishes one before feeding the other. The stream and
 * sample tests at the end need no threads: they call the code directly and compare exact sample
 * counts.
 */
#include "quillet/speech/parakeet_transcriber.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <future>
#include <limits>
#include <stdexcept>
#include <thread>

#include "parakeet_stream.h"
#include "testing/engine_test_support.h"
#include "testing/manual_loop.h"

namespace quillet {
namespace {

using platform::testing::ManualLoop;

// 16 kHz audio the phrase segmenter cuts into one phrase per burst: silence, then `speech`
// frames of constant level, then enough silence to close the phrase.
std::vector<float> burst(std::size_t speechFrames = 40, std::size_t silenceAfter = 40) {
  // A frame here is 480 samples, 30 ms. The defaults give 0.9 s of silence, 1.2 s of speech and
  // 1.2 s of silence: 52800 samples or 3.3 s. With `silenceAfter` 0 the phrase stays open in the
  // segmenter until more audio or a flush.
  std::vector<float> audio(30 * 480, 0.0f);
  audio.insert(audio.end(), speechFrames * 480, 0.2f);
  audio.insert(audio.end(), silenceAfter * 480, 0.0f);
  return audio;
}

struct State : AccurateDecoderState {};

// Answers each phrase with the next scripted entry, whatever the audio holds. Tests add entries on
// their own thread while the engine's worker takes them, hence the mutex.
class ScriptedRecognizer : public AccurateRecognizer {
 public:
  std::mutex mu;
  std::deque<std::function<AccurateResult()>> script;
  std::atomic<int> calls{0};
  int layers = 0;

  std::unique_ptr<AccurateDecoderState> makeDecoderState(int decoderLayers) override {
    layers = decoderLayers;
    return std::make_unique<State>();
  }
  AccurateResult transcribe(const std::vector<float>&, AccurateDecoderState&) override {
    // Counted before the answer is produced, so a test can see that decoding has begun while the
    // scripted entry is still blocking.
    ++calls;
    std::function<AccurateResult()> next;
    {
      std::lock_guard g(mu);
      // A phrase beyond the script gets empty text and no timings, which makes no line, so surplus
      // phrases don't fail a test.
      if (script.empty()) return AccurateResult{"", std::nullopt};
      next = std::move(script.front());
      script.pop_front();
    }
    // Called after `mu` is released: an entry may block or throw, and a blocked one must not keep
    // others from the script.
    return next();
  }
  void say(std::string text) {
    std::lock_guard g(mu);
    script.push_back([text] { return AccurateResult{text, std::nullopt}; });
  }
  void fail(std::string text) {
    std::lock_guard g(mu);
    script.push_back([text]() -> AccurateResult { throw std::runtime_error(text); });
  }
};

// Returns the same fixed segments for every pass until a test changes them. `passes` counts calls
// that reach clustering, so a pass that fails in prepare is not counted.
class ScriptedDiarizer : public OfflineDiarizer {
 public:
  std::mutex mu;
  std::vector<DiarizedSegment> segments;
  bool failing = false;
  std::atomic<int> passes{0};
  struct Prepared : PreparedDiarization {
    std::int64_t count = 0;
  };
  std::unique_ptr<PreparedDiarization> prepare(const SampleSource& source) override {
    std::lock_guard g(mu);
    if (failing) throw std::runtime_error("no speakers");
    auto p = std::make_unique<Prepared>();
    p->count = source.sampleCount();
    return p;
  }
  std::vector<DiarizedSegment> cluster(PreparedDiarization&) override {
    ++passes;
    std::lock_guard g(mu);
    return segments;
  }
};

// The engine with its main loop, models and everything it reports. `loop`, `logMu` and `logs` come
// before `engine` so that they outlive it, since closing work run during its shutdown can still
// log. Log lines arrive from the worker too and need the mutex; `lines` and `errors` are filled
// from the main loop, which the test thread itself runs.
struct Rig {
  ManualLoop loop;
  std::mutex logMu;
  std::vector<std::string> logs;
  ParakeetTranscriber engine{loop, [this](const std::string& line) {
                               std::lock_guard g(logMu);
                               logs.push_back(line);
                             }};
  std::vector<EngineLine> lines;
  std::vector<std::pair<std::optional<std::string>, std::string>> errors;
  std::shared_ptr<ScriptedRecognizer> asr = std::make_shared<ScriptedRecognizer>();
  std::shared_ptr<ScriptedDiarizer> diarizer = std::make_shared<ScriptedDiarizer>();

  Rig() {
    engine.onLine = [this](const EngineLine& l) { lines.push_back(l); };
    engine.onError = [this](const std::optional<std::string>& s, const std::string& m) { errors.emplace_back(s, m); };
  }

  void load(bool withDiarizer = false) { engine.setModelsForTesting(asr, withDiarizer ? diarizer : nullptr); }

  std::optional<std::string> start(const std::string& id, bool speakers = false) {
    // The outer optional tells whether the completion ran, the inner one holds its error. A
    // successful start is therefore an outer value containing nullopt, and "no completion" is
    // returned only if nothing called back.
    std::optional<std::optional<std::string>> result;
    engine.start(id, speakers, [&](std::optional<std::string> e) { result = e; });
    loop.runUntilIdle();
    EXPECT_TRUE(result.has_value());
    return result.value_or("no completion");
  }

  // Finishes a stream and runs the main loop until its callback has run.
  void finish(const std::string& id) {
    bool done = false;
    engine.finish(id, [&] { done = true; });
    waitFor([&] { return done; });
  }

  template <class F>
  void waitFor(F&& done) {
    // Running the loop once isn't enough, because the engine's threads may post to it later. It
    // gives up after 5000 rounds, at least 5 seconds of sleeping; the assertion then fails the
    // test but returns only from this helper.
    for (int i = 0; i < 5000 && !done(); ++i) {
      loop.runUntilIdle();
      if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(done());
  }

  std::vector<std::string> logged() {
    std::lock_guard g(logMu);
    return logs;
  }
};

TEST(ParakeetTranscriberTest, WithoutARecogniserNothingStarts) {
  Rig r;
  EXPECT_EQ(r.start("me"), std::optional<std::string>("The speech model isn't loaded"));
  EXPECT_FALSE(r.engine.hasStream("me"));
  bool finished = false;
  r.engine.finishAll([&] { finished = true; });
  EXPECT_TRUE(finished);  // nothing open: at once
  r.engine.stopAll();     // nothing loaded: unloads without a log line
  // An unload with no stream open raises the generation even when there was no model to let go;
  // only the log line depends on a recogniser having been loaded.
  EXPECT_EQ(r.engine.generation(), 1);
  EXPECT_TRUE(r.logged().empty());
  r.load();
  r.engine.stopAll();
  EXPECT_EQ(r.logged(), std::vector<std::string>{"Parakeet unloaded (idle)"});
}

TEST(ParakeetTranscriberTest, PhrasesBecomeFinalLinesNumberedAcrossStreams) {
  Rig r;
  r.load();
  r.asr->say(" hello\n");
  r.asr->say("   ");  // blank: no line
  r.asr->say("there");
  ASSERT_EQ(r.start("me"), std::nullopt);
  ASSERT_EQ(r.start("them"), std::nullopt);
  EXPECT_TRUE(r.engine.hasStream("me"));
  r.engine.feed("me", burst());
  r.finish("me");
  r.engine.feed("them", burst());
  r.engine.feed("them", burst());
  r.finish("them");
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0].stream, "me");
  EXPECT_EQ(r.lines[0].lineId, 1u);
  EXPECT_EQ(r.lines[0].text, "hello");
  EXPECT_TRUE(r.lines[0].final);
  EXPECT_FALSE(r.lines[0].speaker.has_value());
  EXPECT_LT(r.lines[0].start, r.lines[0].end);
  EXPECT_EQ(r.lines[1].stream, "them");
  EXPECT_EQ(r.lines[1].lineId, 2u);
  EXPECT_EQ(r.lines[1].text, "there");
  // The second burst begins 3.3 s into the stream, and its own leading silence comes on top.
  EXPECT_GT(r.lines[1].start, 1.0);  // the second burst, in stream time
  EXPECT_EQ(r.asr->layers, 2);
  EXPECT_FALSE(r.engine.hasStream("me"));
  EXPECT_FALSE(r.engine.hasStream("them"));
}

TEST(ParakeetTranscriberTest, TokenTimingsSplitTheLineAndTheFailedPhraseIsReportedOnce) {
  Rig r;
  r.load();
  // The failed phrase stops before an id is taken, so the next good line is still number 1. The
  // drain catches the exception and goes on with the two phrases behind it.
  r.asr->fail("decoder broke");
  {
    std::lock_guard g(r.asr->mu);
    r.asr->script.push_back([] {
      // Where there are tokens the line is built from them and "ignored" is never shown. The plain
      // text is used only when the token list is empty, which is why the blank token of the next
      // entry yields no line at all.
      return AccurateResult{"ignored", std::vector<AccurateTokenTiming>{{"▁good", 1, 0.0, 0.2, 1}, {"▁day", 2, 0.3, 0.5, 1}}};
    });
    // Tokens that make no text: nothing, the result's text is not used.
    r.asr->script.push_back([] { return AccurateResult{"unused", std::vector<AccurateTokenTiming>{{" ", 1, 0, 0, 1}}}; });
  }
  ASSERT_EQ(r.start("me"), std::nullopt);
  r.engine.feed("me", burst());
  r.engine.feed("me", burst());
  r.engine.feed("me", burst());
  r.finish("me");
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0].first, std::optional<std::string>("me"));
  EXPECT_EQ(r.errors[0].second, "decoder broke");
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0].text, "good day");
  EXPECT_EQ(r.lines[0].lineId, 1u);
  auto logs = r.logged();
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "Parakeet: a phrase failed: decoder broke"), 1);
}

// A new start of an open id used to drop the phrase the old stream's segmenter still held.
TEST(ParakeetTranscriberTest, ReplacedStreamStillDecodesTheHeldPhrase) {
  Rig r;
  r.load();
  r.asr->say("old");
  r.asr->say("new");
  ASSERT_EQ(r.start("me"), std::nullopt);
  r.engine.feed("me", burst(40, 0));  // speech still open in the segmenter
  ASSERT_EQ(r.start("me"), std::nullopt);
  r.engine.feed("me", burst());
  r.finish("me");
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0].text, "old");
  EXPECT_EQ(r.lines[1].text, "new");
  EXPECT_EQ(r.lines[1].lineId, 2u);
}

TEST(ParakeetTranscriberTest, UnknownStreamsAndEmptyAudioAreIgnored) {
  Rig r;
  r.load();
  r.engine.feed("nobody", burst());
  ASSERT_EQ(r.start("me"), std::nullopt);
  r.engine.feed("me", {});
  EXPECT_EQ(r.engine.queuedSeconds("nobody"), 0.0);
  // A refused unload also leaves the generation alone, which the next check relies on. Once
  // finishAll has called back the stream is already removed, so the same call succeeds and moves
  // it to 1.
  EXPECT_FALSE(r.engine.unloadIfIdle());  // a stream is open
  EXPECT_EQ(r.engine.generation(), 0);
  bool all = false;
  r.engine.finishAll([&] { all = true; });
  r.waitFor([&] { return all; });
  EXPECT_EQ(r.asr->calls.load(), 0);
  EXPECT_TRUE(r.engine.unloadIfIdle());
  EXPECT_EQ(r.engine.generation(), 1);
}

TEST(ParakeetTranscriberTest, SpeakerPassesRelabelLinesAndTheFinalPassLogs) {
  Rig r;
  r.load(true);
  r.asr->say("first");
  r.asr->say("second");
  // Everything is speaker B until the end, then the first second is speaker A.
  r.diarizer->segments = {{"B", 0.0f, 100.0f}};
  ASSERT_EQ(r.start("them", true), std::nullopt);
  auto audio = burst();
  // Makes 84800 samples in one feed. They are all kept before the segmenter sees them, so the
  // first phrase finds far more than the 32000 new samples a pass needs.
  audio.insert(audio.end(), 32000, 0.0f);  // enough kept audio for a mid-stream pass
  r.engine.feed("them", audio);
  r.waitFor([&] { return r.lines.size() == 1; });
  EXPECT_EQ(r.lines[0].speaker, std::optional<int>(0));
  EXPECT_EQ(r.diarizer->passes.load(), 1);
  {
    std::lock_guard g(r.diarizer->mu);
    r.diarizer->segments = {{"A", 0.0f, 2.3f}, {"B", 2.3f, 100.0f}};
  }
  // Brings the kept audio to 137600 samples, 52800 of them new, against a threshold of still 32000
  // (15 percent of 84800 is only 12720). A second pass therefore runs before "second" is labelled.
  r.engine.feed("them", burst());
  r.waitFor([&] { return r.lines.size() >= 2; });
  // Without these samples the final pass would find the same 137600 it last clustered and return
  // without logging; with them it sees 153600.
  r.engine.feed("them", std::vector<float>(16000, 0.0f));  // new audio for the final pass
  r.finish("them");
  // The second line takes its turn from the latest pass; the final pass relabels.
  ASSERT_GE(r.lines.size(), 2u) << r.diarizer->passes.load();
  EXPECT_EQ(r.lines[1].text, "second") << r.diarizer->passes.load() << " " << r.lines.size();
  auto logs = r.logged();
  ASSERT_FALSE(logs.empty());
  EXPECT_NE(logs.back().find(" (final)"), std::string::npos) << logs.back();
  EXPECT_EQ(logs.back().rfind("Parakeet: speakers of them (", 0), 0u) << logs.back();
  // Anything after the first two lines is a relabelled line sent again under its old id, not a new
  // one.
  for (std::size_t i = 2; i < r.lines.size(); ++i) {
    EXPECT_TRUE(r.lines[i].final);
    EXPECT_TRUE(r.lines[i].lineId == 1 || r.lines[i].lineId == 2);
  }
}

TEST(ParakeetTranscriberTest, FailedSpeakerPassKeepsLabelsAndTranscriptionGoesOn) {
  Rig r;
  r.load(true);
  r.diarizer->failing = true;
  r.asr->say("words");
  ASSERT_EQ(r.start("them", true), std::nullopt);
  auto audio = burst();
  // The 32000 samples in front make sure a pass is tried. It throws, no turns are known, and the
  // line falls back to speaker 0. The count of diarized samples stays 0, so the final pass tries
  // and fails as well, yet finish still calls back.
  audio.insert(audio.begin(), 32000, 0.0f);
  r.engine.feed("them", audio);
  r.finish("them");
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0].speaker, std::optional<int>(0));
  auto logs = r.logged();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "Parakeet: speaker identification failed: no speakers"), logs.end());
}

// With nothing open, finishing called back, and stopping logged, inside the engine's lock:
// the capture coordinator's engine stop, which stops everything from that callback, left
// the main loop waiting on itself for good.
TEST(ParakeetTranscriberTest, CallbacksAndLogLinesOfAnIdleEngineRunWithoutItsLock) {
  ManualLoop loop;
  testing::Watchdog watchdog(std::chrono::seconds(60), "an idle engine's callback");
  testing::LockProbe probe;
  std::unique_ptr<ParakeetTranscriber> engine;
  std::vector<bool> freeWhenLogging;
  // Assigned after its declaration because the log function has to reach `engine` itself to probe
  // its lock.
  engine = std::make_unique<ParakeetTranscriber>(
      loop, [&](const std::string&) { freeWhenLogging.push_back(probe.freeNow(*engine)); });
  engine->setModelsForTesting(std::make_shared<ScriptedRecognizer>(), nullptr);
  bool free = false;
  engine->finishAll([&] {
    free = probe.freeNow(*engine);
    if (free) engine->stopAll();  // what the coordinator's engine stop does here
  });
  EXPECT_TRUE(free);
  // The stopAll inside the callback has already taken the first recogniser. A second one is needed
  // for the next stopAll to log, which gives the two entries expected below.
  engine->setModelsForTesting(std::make_shared<ScriptedRecognizer>(), nullptr);
  engine->stopAll();  // logs "Parakeet unloaded (idle)"
  EXPECT_EQ(freeWhenLogging, (std::vector<bool>{true, true}));
  bool finished = false;
  // No stream "me" exists, so the callback runs inside this call, without the main loop being run.
  engine->finish("me", [&] { finished = probe.freeNow(*engine); });
  EXPECT_TRUE(finished);
}

// The engine released while a finished stream waited for its last phrase: the drain, done
// with it, handed the stream's closing work to the worker queue while that queue was going
// and no longer reachable, and the process crashed.
TEST(ParakeetTranscriberTest, ReleasedWhileAFinishedStreamWaitsForItsPhrasesWithoutCrashing) {
  ManualLoop loop;
  auto asr = std::make_shared<ScriptedRecognizer>();
  std::promise<void> gate;
  // The scripted entry is stored in a std::function, which must be copyable; a shared_future is, a
  // plain future isn't.
  std::shared_future<void> open = gate.get_future().share();
  asr->script.push_back([open] {
    open.wait();
    return AccurateResult{"late", std::nullopt};
  });
  auto engine = std::make_unique<ParakeetTranscriber>(loop, nullptr);
  engine->setModelsForTesting(asr, nullptr);
  std::optional<std::string> started = "no answer";
  engine->start("me", false, [&](std::optional<std::string> e) { started = e; });
  loop.runUntilIdle();
  ASSERT_EQ(started, std::nullopt);
  engine->feed("me", burst());
  for (int i = 0; i < 5000 && asr->calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(asr->calls.load(), 1);  // decoding, held at the gate
  // The drain is still busy, so the stream's closing work has to wait in the idle list. It reaches
  // the worker only once the gate opens, by which time the destructor is meant to be running.
  engine->finish("me", [] {});
  // The phrase is let through once the release is under way.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    gate.set_value();
  });
  // Blocks until the phrase is decoded and the closing work has run. The gate must be opened from
  // another thread, or this would wait for ever.
  engine.reset();
  opener.join();
  loop.runUntilIdle();
}

// Lets a Stream be tested on the test thread alone, recording what it logs and sends. The clock
// stands still, so a pass is logged as taking 0.00 s.
struct NullEngine : parakeet::Engine {
  std::vector<std::string> logs;
  std::shared_ptr<OfflineDiarizer> diarizer;
  std::vector<EngineLine> sent;
  void logLine(const std::string& line) override { logs.push_back(line); }
  std::shared_ptr<OfflineDiarizer> currentDiarizer() override { return diarizer; }
  double uptimeSeconds() override { return 0; }
  void sendLine(EngineLine line) override { sent.push_back(std::move(line)); }
};

TEST(ParakeetStreamTest, KeptSamplesAreSixteenBitWithoutMinus32768) {
  NullEngine e;
  parakeet::Stream s("me", true);
  s.keep(e, {1.0f, 2.0f, -1.0f, -3.0f, 0.5f, std::numeric_limits<float>::quiet_NaN(), 0.0f});
  EXPECT_EQ(*s.audio, (std::vector<std::int16_t>{32767, 32767, -32767, -32767, 16383, 32767, 0}));
}

TEST(ParakeetStreamTest, KeptAudioStopsForGoodPastTheLimit) {
  NullEngine e;
  e.diarizer = std::make_shared<ScriptedDiarizer>();
  parakeet::Stream s("them", true);
  // Low enough for a quick test but above the 16000 samples a pass needs, so the last check shows
  // that dropped audio, not too little of it, prevents the pass.
  s.maxKept = 20000;
  s.keep(e, std::vector<float>(20000, 0.1f));  // exactly the limit is kept
  ASSERT_TRUE(s.audio.has_value());
  s.keep(e, std::vector<float>(1, 0.1f));
  EXPECT_FALSE(s.audio.has_value());
  // With the audio gone this returns at once, so the message is logged a single time.
  s.keep(e, std::vector<float>(1, 0.1f));
  EXPECT_EQ(e.logs, std::vector<std::string>{"Parakeet: them is longer than 3 hours; its speakers are no longer regrouped"});
  s.regroup(e, true);  // no pass, not even the final one
  EXPECT_EQ(static_cast<ScriptedDiarizer&>(*e.diarizer).passes.load(), 0);
}

TEST(ParakeetStreamTest, TriggerNeedsTwoSecondsThenFifteenPercent) {
  struct Case {
    std::int64_t diarized;
    std::int64_t kept;
    bool fires;
  };
  // 24000 samples would satisfy the diarizer's one-second minimum but not the 32000 threshold.
  // After 1,000,000 samples 15 percent is 150,000: 149,999 new ones don't fire, one more does.
  for (const Case& c : {Case{0, 24000, false}, Case{0, 32000, true}, Case{1'000'000, 1'149'999, false},
                        Case{1'000'000, 1'150'000, true}}) {
    NullEngine e;
    auto d = std::make_shared<ScriptedDiarizer>();
    e.diarizer = d;
    parakeet::Stream s("me", true);
    s.audio->assign(static_cast<std::size_t>(c.kept), 0);
    s.diarizedSamples = c.diarized;
    s.maybeRegroup(e);
    EXPECT_EQ(d->passes.load(), c.fires ? 1 : 0) << c.diarized << " " << c.kept;
  }
}

TEST(ParakeetStreamTest, FinalPassWithNothingNewNeitherClustersNorLogs) {
  NullEngine e;
  auto d = std::make_shared<ScriptedDiarizer>();
  e.diarizer = d;
  parakeet::Stream s("me", true);
  // Exactly the minimum length, so only the equal sample count can stop the final pass. The second
  // half turns this round: one sample short and not final, so only the length check applies.
  s.audio->assign(16000, 0);
  s.diarizedSamples = 16000;
  s.regroup(e, true);
  EXPECT_EQ(d->passes.load(), 0);
  EXPECT_TRUE(e.logs.empty());
  s.audio->assign(15999, 0);  // under a second: skipped silently
  s.diarizedSamples = 0;
  s.regroup(e, false);
  EXPECT_EQ(d->passes.load(), 0);
}

TEST(Int16SampleSourceTest, ReadsOutsideTheSamplesAreSilence) {
  Int16SampleSource source({32767, -32767, 0});
  // Filled with 9 to show that silence is written, not left out. Reading 4 from offset 1 covers
  // samples 1 and 2 and then two past the end; reading 3 from -2 reaches only sample 0, in the
  // last place.
  std::vector<float> out(4, 9.0f);
  source.read(out.data(), 1, 4);
  EXPECT_EQ(out, (std::vector<float>{-1.0f, 0.0f, 0.0f, 0.0f}));
  source.read(out.data(), -2, 3);
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(out[1], 0.0f);
  EXPECT_EQ(out[2], 1.0f);
  source.read(out.data(), 10, 2);
  EXPECT_EQ(out[0], 0.0f);
}

}  // namespace
}  // namespace quillet
