// The whole capture road on real parts: the streaming engine with the synthetic model set
// downloaded from a loopback server into a temporary store, system audio from a private
// PulseAudio daemon, and a page that speaks the real bridge.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "quillet/pcm_codec.h"
#include "quillet/platform/serial_queue.h"
#include "quillet/speech/parakeet_transcriber.h"
#include "testing/http_test_server.h"
#include "testing/meeting_audio_test_support.h"
#include "testing/pulse_server.h"
#include "testing/spoken_audio.h"
#include "testing/synthetic_sets.h"

namespace quillet {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::SerialQueue;
using platform::testing::HttpScript;
using platform::testing::HttpTestServer;
using platform::testing::PrivatePulseServer;
using testing::FakePage;

// Drives one meeting from model download to kept audio and checks what each page receives.
// RealRoad starts the audio daemon, publishes the model files over HTTP and builds the
// coordinator, whose callbacks run on a main loop that the test itself must keep turning through
// until() and ask(). Page a names the meeting, prepares the model, starts the capture and opens
// both streams, in that order. Speech then reaches "me" as bridge events and "them" through the
// daemon, and the streams are stopped before the lines and sample counts are read.
constexpr char kMeeting[] = "5a1c6e0f-7b2d-4e3a-8c9f-0d1e2f3a4b5c";
// Differs from the sentence that is spoken, so a match shows that audio reached the engine and
// lines came back, not that the words were recognised.
constexpr char kScripted[] = "hello world from larkspur";

// espeak-ng speech at 16 kHz mono: as float samples, and as a WAV file for the player.
std::vector<float> speech(const std::string& text, const fs::path& wav) {
  if (!platform::testing::writeSpokenWav(text, wav)) return {};
  return platform::testing::spokenSamples(text);
}

struct RealRoad : testing::StoreRig {
  PrivatePulseServer pulse;
  HttpTestServer http;
  ModelSet set, speakers;
  std::unique_ptr<SpeechLibrary> library;
  std::unique_ptr<platform::DefaultsStore> defaults;
  platform::testing::FakeAlerts alerts;
  std::unique_ptr<MeetingAudio> owned;
  MeetingAudio* coordinator = nullptr;

  // Returns false before anything else is built, leaving coordinator null, so a caller must not go
  // on after a failure.
  bool start() {
    if (!pulse.start()) return false;
    auto sets = testing::syntheticSets(QUILLET_TEST_MODELS_DIR, [this](const ModelSet& s, const std::string& name, std::string bytes) {
      HttpScript script;
      script.body = std::move(bytes);
      http.script("/larkspur/" + s.dir + name, script);
    });
    set = sets.small;
    speakers = sets.speakers;
    ModelStoreConfig c = store->config();
    c.bundledSets = {set, speakers};
    // Replaced before the library, the engine and the coordinator take its address; replacing it
    // later would leave them pointing at a destroyed store.
    store = std::make_unique<ModelStore>(c);
    library = std::make_unique<SpeechLibrary>(*store, loop, SpeechLibrary::ChoiceStore{[] { return std::nullopt; }, [](const auto&) {}},
                                              c.log);
    defaults = std::make_unique<platform::DefaultsStore>(dir / "preferences.json");

    NativeTranscriberConfig e;
    e.store = store.get();
    e.main = &loop;
    e.log = c.log;
    e.speakerSet = speakers;
    e.model = set;
    SystemAudioSessionConfig s;
    s.main = &loop;
    s.queue = std::make_shared<SerialQueue>("com.quillet.desktop.systemaudio");
    s.captureQueue = std::make_shared<SerialQueue>("com.quillet.audiohelper.capture");
    s.backend = platform::makePulseSystemAudio(pulse.server());
    s.permission = systemCapturePermission();
    s.log = c.log;
    MeetingAudioConfig m;
    m.main = &loop;
    m.system = std::make_unique<SystemAudioSession>(std::move(s));
    m.engines = MeetingEngines::of(std::make_unique<NativeTranscriber>(e), std::make_unique<ParakeetTranscriber>(loop, c.log));
    m.library = library.get();
    m.store = store.get();
    m.model = set;
    m.keptRoot = dir / "Meetings";
    m.replayQueue = std::make_shared<SerialQueue>("Quillet meeting replay");
    m.defaults = defaults.get();
    m.permission = systemCapturePermission();
    m.alerts = &alerts;
    m.outputKind = [] { return AudioOutputKind::other; };
    m.log = c.log;
    owned = std::make_unique<MeetingAudio>(std::move(m));
    coordinator = owned.get();
    return true;
  }
  // The coordinator holds a plain pointer to the library, so it goes first, while the inherited
  // store and loop still exist.
  ~RealRoad() {
    owned.reset();
    library.reset();
  }

  // Runs the main loop until `done`, for up to `limit` of real time.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      loop.runUntilIdle();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  // A timeout is not reported here: the answer comes back unanswered and the caller has to check
  // it.
  testing::Answer ask(FakePage& page, const std::string& type, Object payload = {}) {
    auto answer = page.request(type, std::move(payload));
    until([&] { return answer.answered(); });
    return answer;
  }
};

TEST(PulseMeetingRoad, SpeechFromTheSpeakersAndThePageBecomesLinesForTheOwnerAndKeptAudio) {
  RealRoad road;
  if (!road.start()) GTEST_SKIP() << "no private PulseAudio daemon: " << road.pulse.error();
  // Made after start() has set the coordinator, and declared after road so that both pages are
  // destroyed before it.
  FakePage a{road.loop, road.coordinator};
  FakePage b{road.loop, road.coordinator};
  road.loop.runUntilIdle();
  const fs::path wav = road.dir / "speech.wav";
  const auto samples = speech("hello world, this is a test of the speech engine", wav);
  ASSERT_GT(samples.size(), 16000u);

  // Page a owns no capture yet, so this keep waits as pending until its own capture begins.
  a.event("audio.keep", {{"meeting", kMeeting}});
  auto prepared = road.ask(a, "transcribe.prepare", {{"modelBase", road.http.url("/")}});
  ASSERT_TRUE(prepared.ok()) << prepared.raw->json.value_or("no answer");
  EXPECT_FALSE(a.taken("transcribe.progress").empty());
  ASSERT_TRUE(road.ask(a, "audio.start", {{"frames", false}}).ok());
  ASSERT_TRUE(road.ask(a, "transcribe.start", {{"stream", "me"}}).ok());
  ASSERT_TRUE(road.ask(a, "transcribe.start", {{"stream", "them"}}).ok());

  // "them": the speech played into the daemon's default sink; "me": the same speech as the
  // page's microphone chunks, then a second of silence.
  const pid_t player = road.pulse.spawn({"paplay", wav.string()});
  ASSERT_GT(player, 0);
  // Steps of 1600 samples are 0.1 s each and the last may be shorter: 16500 samples make ten full
  // chunks and one of 500.
  for (std::size_t at = 0; at < samples.size(); at += 1600) {
    std::vector<float> chunk(samples.begin() + at, samples.begin() + std::min(samples.size(), at + 1600));
    a.event("transcribe.audio", {{"stream", "me"}, {"b64", PCMCodec::encode(chunk)}});
  }
  // Sent as a single chunk, so its 16000 samples must stay within kMaxPageChunk or pageAudio drops
  // it.
  a.event("transcribe.audio", {{"stream", "me"}, {"b64", PCMCodec::encode(std::vector<float>(16000, 0.0f))}});
  // The player runs in real time, so the wait covers the speech plus a margin: 48000 samples give
  // 3 + 1.5 = 4.5 s.
  const double seconds = static_cast<double>(samples.size()) / 16000 + 1.5;
  road.until([] { return false; }, std::chrono::milliseconds(static_cast<int>(seconds * 1000)));
  PrivatePulseServer::stopProcess(player);

  ASSERT_TRUE(road.ask(a, "transcribe.stop", {{"stream", "me"}}).ok());
  ASSERT_TRUE(road.ask(a, "transcribe.stop", {{"stream", "them"}}).ok());
  // Later lines overwrite earlier ones, leaving the last text of each stream.
  std::map<std::string, std::string> lastText;
  for (const auto& line : a.taken("transcribe.line"))
    lastText[read_string(line, "stream").value_or("")] = read_string(line, "text").value_or("");
  EXPECT_EQ(lastText["me"], kScripted);
  EXPECT_EQ(lastText["them"], kScripted);
  EXPECT_TRUE(b.taken("transcribe.line").empty());
  EXPECT_GE(road.coordinator->kept().samples(kMeeting, "me"), static_cast<std::int64_t>(samples.size()));
  // Looser than for "me", whose chunks are handed over directly: "them" depends on live playback
  // and capture, so 48000 spoken samples require only 24000 kept.
  EXPECT_GE(road.coordinator->kept().samples(kMeeting, "them"), static_cast<std::int64_t>(samples.size()) / 2);
  // The loop turns until transcription has ended, so that the stop is carried through before the
  // pages and the rig are destroyed.
  road.coordinator->stop();
  road.until([&] { return !road.coordinator->isTranscribing(); });
}

}  // namespace
}  // namespace quillet
