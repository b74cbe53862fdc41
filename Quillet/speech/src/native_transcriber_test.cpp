#include "quillet/speech/native_transcriber.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "larkspur/voice/core_functions.h"
#include "larkspur/voice/transcriber.h"
#include "native_lines.h"
#include "quillet/speech/speech_library.h"
#include "testing/engine_test_support.h"
#include "testing/http_test_server.h"
#include "testing/model_store_test_support.h"
#include "testing/spoken_audio.h"
#include "testing/synthetic_sets.h"

namespace quillet {
namespace {

namespace lv = larkspur::voice;
namespace fs = std::filesystem;
using platform::testing::HttpScript;
using platform::testing::HttpTestServer;

lv::TranscriptLine lineOf(std::string text, bool complete, std::vector<uint32_t> speakers = {}) {
  lv::TranscriptLine l;
  l.text = std::move(text);
  l.lineId = 7;
  l.startTime = 0.1f;
  l.duration = 0.2f;
  l.isComplete = complete;
  for (auto s : speakers) l.speakerSpans.push_back(lv::SpeakerSpan{0, 1, 99, s, 0, 1});
  return l;
}

TEST(NativeLinesTest, EventsBecomeLinesAsTheEngineReportsThem) {
  struct Case {
    std::unique_ptr<lv::TranscriptEvent> event;
    std::optional<bool> final;  // none: no line
  };
  std::vector<Case> cases;
  cases.push_back({std::make_unique<lv::LineCompleted>(lineOf(" done \n", true), 1), true});
  cases.push_back({std::make_unique<lv::LineSpeakersChanged>(lineOf("done", true, {2}), 1), true});
  cases.push_back({std::make_unique<lv::LineSpeakersChanged>(lineOf("growing", false, {2}), 1), std::nullopt});
  cases.push_back({std::make_unique<lv::LineTextChanged>(lineOf("growing", false), 1), false});
  cases.push_back({std::make_unique<lv::LineTextChanged>(lineOf("done", true), 1), std::nullopt});
  cases.push_back({std::make_unique<lv::LineStarted>(lineOf("new", false), 1), std::nullopt});
  cases.push_back({std::make_unique<lv::LineUpdated>(lineOf("new", false), 1), std::nullopt});
  cases.push_back({std::make_unique<lv::LineCompleted>(lineOf(" \n\t", true), 1), std::nullopt});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto line = engineLineFor("them", *cases[i].event);
    ASSERT_EQ(line.has_value(), cases[i].final.has_value()) << i;
    if (!line) continue;
    EXPECT_EQ(line->final, *cases[i].final) << i;
    EXPECT_EQ(line->stream, "them");
    EXPECT_EQ(line->lineId, 7u);
    EXPECT_EQ(line->start, static_cast<double>(0.1f));
    EXPECT_EQ(line->end, static_cast<double>(0.1f + 0.2f));
  }
  EXPECT_EQ(engineLineFor("me", *cases[0].event)->text, "done");
  EXPECT_FALSE(engineLineFor("me", *cases[0].event)->speaker.has_value());
  EXPECT_EQ(engineLineFor("me", *cases[1].event)->speaker, std::optional<int>(2));
}

// Speech as the page's microphone would give it.
std::vector<float> speech(const std::string& text) { return platform::testing::spokenSamples(text); }

// The synthetic streaming set and speaker models, served from a loopback server as a
// download base, into a store over temporary folders.
struct SyntheticRig : testing::StoreRig {
  HttpTestServer server;
  ModelSet set, speakers;
  std::vector<EngineLine> lines;
  std::vector<std::string> errors;
  std::vector<std::vector<lv::TranscriberOption>> loads;  // the options of every transcriber made
  std::unique_ptr<NativeTranscriber> engine;

  SyntheticRig() {
    auto sets = testing::syntheticSets(QUILLET_TEST_MODELS_DIR, [this](const ModelSet& s, const std::string& name, std::string bytes) {
      HttpScript script;
      script.body = std::move(bytes);
      server.script("/larkspur/" + s.dir + name, script);
    });
    set = sets.small;
    speakers = sets.speakers;
    ModelStoreConfig c = store->config();
    c.bundledSets = {set, speakers};
    store = std::make_unique<ModelStore>(c);
    NativeTranscriberConfig e;
    e.store = store.get();
    e.main = &loop;
    e.log = c.log;
    e.speakerSet = speakers;
    e.model = set;
    e.makeTranscriber = [this](const std::string& path, lv::ModelArch arch,
                               const std::vector<lv::TranscriberOption>& options) {
      loads.push_back(options);
      return lv::Transcriber::create(path, arch, options);
    };
    engine = std::make_unique<NativeTranscriber>(e);
    engine->onLine = [this](const EngineLine& l) { lines.push_back(l); };
    engine->onError = [this](const std::optional<std::string>&, const std::string& m) { errors.push_back(m); };
  }
  ~SyntheticRig() { engine.reset(); }

  template <class F>
  void waitFor(F&& done) {
    for (int i = 0; i < 20000 && !done(); ++i) {
      loop.runUntilIdle();
      if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(done());
  }

  // Prepares; the completion's error text (empty on success).
  std::string prepare(std::set<bool> modes) {
    std::optional<std::string> outcome;
    std::vector<std::string> phases;
    engine->prepare(set, modes, server.url("/"), [&](const std::string& p, double) { phases.push_back(p); },
                    [&](std::exception_ptr error, bool) { outcome = describe(error); });
    waitFor([&] { return outcome.has_value(); });
    if (outcome && outcome->empty()) {
      EXPECT_EQ(phases.back(), "load");
    }
    return outcome.value_or("no completion");
  }

  std::optional<std::string> start(const std::string& id, bool speakersWanted) {
    std::optional<std::optional<std::string>> result;
    engine->start(id, speakersWanted, [&](std::optional<std::string> e) { result = e; });
    waitFor([&] { return result.has_value(); });
    return result.value_or("no completion");
  }

  void finish(const std::string& id) {
    bool done = false;
    engine->finish(id, [&] { done = true; });
    waitFor([&] { return done; });
  }
};

// Stopping every stream may find none left (they ended meanwhile on their queues): the
// wait for no stream ends at once instead of never.
TEST(CountdownTest, RunsOnceAfterItsCountAndAtOnceForNothing) {
  for (std::size_t count : {0u, 1u, 3u}) {
    int runs = 0;
    auto tick = countdown(count, [&] { ++runs; });
    for (std::size_t i = 0; i < count; ++i) {
      EXPECT_EQ(runs, 0) << count;
      tick();
    }
    EXPECT_EQ(runs, 1) << count;
  }
}

TEST(NativeTranscriberTest, StartBeforeAnyLoadFailsAtOnce) {
  SyntheticRig r;
  std::optional<std::string> error;
  r.engine->start("me", false, [&](std::optional<std::string> e) { error = e; });
  EXPECT_EQ(error, std::optional<std::string>("The speech model isn't loaded"));
  r.engine->feed("me", std::vector<float>(1600, 0.1f));
  EXPECT_EQ(r.engine->queuedSeconds("me"), 0.0);
  bool all = false;
  r.engine->finishAll([&] { all = true; });
  EXPECT_TRUE(all);
  r.engine->warm(r.set, false);  // not installed: nothing
  EXPECT_TRUE(r.engine->engineKeys().empty());
}

TEST(NativeTranscriberTest, PreparedSetTranscribesSpeechIntoFinalLines) {
  SyntheticRig r;
  ASSERT_EQ(r.prepare({false}), "");
  EXPECT_TRUE(r.store->isInstalled(r.set));
  EXPECT_FALSE(r.store->isInstalled(r.speakers));  // not asked for
  EXPECT_EQ(r.engine->engineKeys(), std::vector<std::string>{"small_streaming.plain"});
  // A stream asking for speakers opens on the plain engine.
  ASSERT_EQ(r.start("me", true), std::nullopt);
  const auto audio = speech("hello world, this is a test of the speech engine");
  ASSERT_GT(audio.size(), 16000u);
  for (std::size_t at = 0; at < audio.size(); at += 1600)
    r.engine->feed("me", std::vector<float>(audio.begin() + at, audio.begin() + std::min(audio.size(), at + 1600)));
  r.engine->feed("me", std::vector<float>(16000, 0.0f));
  r.finish("me");
  EXPECT_FALSE(r.engine->hasStream("me"));
  EXPECT_EQ(r.engine->queuedSeconds("me"), 0.0);
  ASSERT_FALSE(r.lines.empty());
  EXPECT_TRUE(r.lines.back().final);
  EXPECT_EQ(r.lines.back().text, "hello world from larkspur");
  EXPECT_EQ(r.lines.back().stream, "me");
  EXPECT_TRUE(r.errors.empty());
  auto logs = r.logged();
  EXPECT_NE(std::find_if(logs.begin(), logs.end(), [](const std::string& l) { return l.rfind("Loaded small_streaming in ", 0) == 0; }),
            logs.end());

  // Lines are asked for without their audio: kept with every line, it grew a long
  // meeting's memory without bound.
  ASSERT_EQ(r.loads.size(), 1u);
  EXPECT_NE(std::find(r.loads[0].begin(), r.loads[0].end(), lv::TranscriberOption{"return_audio_data", "false"}),
            r.loads[0].end());

  // A second load of a present key logs nothing; stopAll drops every engine.
  const auto count = r.logged().size();
  r.engine->load(r.set, false, std::nullopt);
  EXPECT_EQ(r.logged().size(), count);
  r.engine->stopAll();
  EXPECT_TRUE(r.engine->engineKeys().empty());
}

TEST(NativeTranscriberTest, SpeakerEngineLoadsTheSpeakerModels) {
  SyntheticRig r;
  ASSERT_EQ(r.prepare({false, true}), "");
  EXPECT_TRUE(r.engine->speakersAvailable());
  EXPECT_EQ(r.engine->engineKeys(), (std::vector<std::string>{"small_streaming.plain", "small_streaming.spk"}));
  auto logs = r.logged();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "Downloading 10 speech model file(s), 0 MB"), logs.end());
  ASSERT_EQ(r.start("them", true), std::nullopt);
  const auto audio = speech("speaker identification runs on this stream");
  r.engine->feed("them", audio);
  r.engine->feed("them", std::vector<float>(16000, 0.0f));
  r.finish("them");
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back().text, "hello world from larkspur");
  EXPECT_TRUE(r.lines.back().speaker.has_value());
}

TEST(NativeTranscriberTest, MissingSpeakerModelsStillPrepareTheSetAlone) {
  SyntheticRig r;
  HttpScript missing;
  missing.status = 404;
  r.server.script("/larkspur/diarization-community1/embedding.ort", missing);
  ASSERT_EQ(r.prepare({true}), "");
  EXPECT_FALSE(r.engine->speakersAvailable());
  EXPECT_EQ(r.engine->engineKeys(), std::vector<std::string>{"small_streaming.plain"});
  auto logs = r.logged();
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "Speaker identification models unavailable: The speech model download failed (HTTP 404)."),
            logs.end());
}

TEST(NativeTranscriberTest, ReplacingAStreamReportsItsLastLinesUnderTheSameId) {
  SyntheticRig r;
  ASSERT_EQ(r.prepare({false}), "");
  ASSERT_EQ(r.start("me", false), std::nullopt);
  r.engine->feed("me", speech("the first stream of words"));
  ASSERT_EQ(r.start("me", false), std::nullopt);
  r.waitFor([&] { return !r.lines.empty() && r.lines.back().final; });
  EXPECT_EQ(r.lines.back().stream, "me");
  EXPECT_TRUE(r.engine->hasStream("me"));
  r.finish("me");
}

// Audio still queued when the engine goes runs first, while the engine's state it uses is
// still there; nothing is reported after the release and nothing waits on itself.
TEST(NativeTranscriberTest, ReleasedWithAudioQueuedRunsItBeforeLettingGo) {
  SyntheticRig r;
  ASSERT_EQ(r.prepare({false}), "");
  ASSERT_EQ(r.start("me", false), std::nullopt);
  const auto audio = speech("words that are still queued when the engine goes");
  for (int round = 0; round < 4; ++round)
    for (std::size_t at = 0; at < audio.size(); at += 1600)
      r.engine->feed("me", std::vector<float>(audio.begin() + at, audio.begin() + std::min(audio.size(), at + 1600)));
  EXPECT_GT(r.engine->queuedSeconds("me"), 0.0);
  r.engine.reset();
  const auto seen = r.lines.size();
  r.loop.runUntilIdle();
  EXPECT_EQ(r.lines.size(), seen);
}

// With nothing open, finishing calls back at once: inside the engine's lock, the callback
// of the capture coordinator's engine stop then asked the same engine to stop everything
// and the main loop waited on itself for good.
TEST(NativeTranscriberTest, CallbacksOfAnIdleEngineRunWithoutItsLock) {
  SyntheticRig r;
  testing::Watchdog watchdog(std::chrono::seconds(60), "an idle engine's callback");
  testing::LockProbe probe;
  bool free = false;
  r.engine->finishAll([&] {
    free = probe.freeNow(*r.engine);
    if (free) r.engine->stopAll();  // what the coordinator's engine stop does here
  });
  EXPECT_TRUE(free);
  bool finished = false;
  r.engine->finish("me", [&] { finished = probe.freeNow(*r.engine); });
  EXPECT_TRUE(finished);
  std::optional<std::string> error;
  bool started = false;
  r.engine->start("me", false, [&](std::optional<std::string> e) {
    error = e;
    started = probe.freeNow(*r.engine);
  });
  EXPECT_TRUE(started);
  EXPECT_EQ(error, std::optional<std::string>("The speech model isn't loaded"));
}

// Every call into the core's transcribers and streams, as the engine makes it, noted with the
// name of the thread that made it.
struct CoreCalls {
  static inline std::mutex mu;
  static inline std::vector<std::pair<std::string, std::string>> calls;  // entry point, thread
  static inline lv::CoreFunctions real = lv::linkedCoreFunctions();

  static void note(const char* entry) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard g(mu);
    calls.emplace_back(entry, name);
  }
  static std::vector<std::pair<std::string, std::string>> taken() {
    std::lock_guard g(mu);
    return std::exchange(calls, {});
  }
  static int count(const std::vector<std::pair<std::string, std::string>>& seen, const std::string& entry) {
    return static_cast<int>(std::count_if(seen.begin(), seen.end(), [&](const auto& c) { return c.first == entry; }));
  }
  static std::shared_ptr<const lv::LarkspurAPI> api() {
    lv::CoreFunctions f = real;
    f.freeTranscriber = [](int32_t t) { note("freeTranscriber"), real.freeTranscriber(t); };
    f.createStream = [](int32_t t, uint32_t flags) { return note("createStream"), real.createStream(t, flags); };
    f.freeStream = [](int32_t t, int32_t s) { return note("freeStream"), real.freeStream(t, s); };
    f.startStream = [](int32_t t, int32_t s) { return note("startStream"), real.startStream(t, s); };
    f.stopStream = [](int32_t t, int32_t s) { return note("stopStream"), real.stopStream(t, s); };
    f.addAudioToStream = [](int32_t t, int32_t s, const float* a, uint64_t n, int32_t rate, uint32_t flags) {
      return note("addAudioToStream"), real.addAudioToStream(t, s, a, n, rate, flags);
    };
    f.transcribeStream = [](int32_t t, int32_t s, uint32_t flags, transcript_t** out) {
      return note("transcribeStream"), real.transcribeStream(t, s, flags, out);
    };
    return std::make_shared<lv::LarkspurAPI>(f);
  }
};

// The last stream of a meeting used to be dropped on the main loop, so the core freed it
// there, waiting for a diarizer busy with another stream's analysis; its transcriber
// followed it there. Streams are opened, fed, replaced, stopped and freed, and the
// transcriber freed, on the engine's queue alone (named after its key's last word).
TEST(NativeTranscriberTest, CoreStreamsAndTranscribersAreUsedAndFreedOnTheEngineQueueOnly) {
  SyntheticRig r;
  r.engine.reset();
  NativeTranscriberConfig e;
  e.store = r.store.get();
  e.main = &r.loop;
  e.speakerSet = r.speakers;
  e.model = r.set;
  e.makeTranscriber = [](const std::string& path, lv::ModelArch arch, const std::vector<lv::TranscriberOption>& options) {
    return lv::Transcriber::create(path, arch, options, std::nullopt, CoreCalls::api());
  };
  r.engine = std::make_unique<NativeTranscriber>(e);
  r.engine->onLine = [&r](const EngineLine& l) { r.lines.push_back(l); };
  CoreCalls::taken();
  const auto audio = speech("a meeting whose streams come and go");

  // A stream replaced, one finished, then the engine stopped.
  ASSERT_EQ(r.prepare({false}), "");
  ASSERT_EQ(r.start("me", false), std::nullopt);
  r.engine->feed("me", audio);
  ASSERT_EQ(r.start("me", false), std::nullopt);
  r.engine->feed("me", audio);
  r.finish("me");
  r.engine->stopAll();
  r.waitFor([] {
    std::lock_guard g(CoreCalls::mu);
    return CoreCalls::count(CoreCalls::calls, "freeTranscriber") == 1;
  });
  // Released with a stream still open.
  ASSERT_EQ(r.prepare({false}), "");
  ASSERT_EQ(r.start("them", false), std::nullopt);
  r.engine->feed("them", audio);
  r.engine.reset();

  const auto seen = CoreCalls::taken();
  EXPECT_EQ(CoreCalls::count(seen, "createStream"), 3);
  EXPECT_EQ(CoreCalls::count(seen, "freeStream"), 3);
  EXPECT_EQ(CoreCalls::count(seen, "freeTranscriber"), 2);
  EXPECT_GT(CoreCalls::count(seen, "addAudioToStream"), 0);
  for (const auto& [entry, thread] : seen) EXPECT_EQ(thread, "plain") << entry;
}

}  // namespace
}  // namespace quillet
