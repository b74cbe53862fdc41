// Latency from a 100 ms system-audio frame entering the capture to the line it brings
// reaching the page, beyond the speech model's own time. System audio frames arrive every
// 100 ms, as the sound server delivers them, into the real capture and session; the capture
// coordinator feeds the streaming engine (synthetic set), whose lines go through the real
// bridge host to the page (a recording web view). The frames are espeak-ng phrases with
// pauses. The model's own time for each frame is that of the speech package alone, fed the
// same frames at the same pace; per frame that brought a line, the latency beyond the model
// is the frame's latency to the page less that time. Counters: 50th and 95th percentiles
// (milliseconds) of that, of the whole latency and of the model's time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>

#include "application_run.h"
#include "larkspur/voice/stream.h"
#include "larkspur/voice/transcriber.h"
#include "quillet/platform/serial_queue.h"
#include "quillet/speech/parakeet_transcriber.h"
#include "testing/meeting_audio_test_support.h"
#include "testing/synthetic_sets.h"

namespace quillet::e2e {
namespace {

namespace fs = std::filesystem;
namespace lv = larkspur::voice;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using FakeAudio = platform::testing::FakeSystemAudio;

constexpr std::size_t kFrame = 1600;

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

ModelSet installedSet(const std::string& id, const std::string& dir, const fs::path& folder, std::uint32_t arch) {
  ModelSet set{id, id, dir, {}, arch};
  testing::addModelFolder(set, folder);
  return set;
}

// Speech phrases with a second of silence after each, `seconds` long.
std::vector<float> phrases(double seconds) {
  const std::vector<float> said = speech("hello world, this is a test of the speech engine");
  std::vector<float> out;
  while (!said.empty() && out.size() < static_cast<std::size_t>(seconds * 16000)) {
    out.insert(out.end(), said.begin(), said.end());
    out.resize(out.size() + 16000, 0.0f);
  }
  out.resize(out.size() - out.size() % kFrame);
  return out;
}

// The package alone: each frame's addAudio time, frames fed every 100 ms.
std::vector<double> modelMilliseconds(const fs::path& models, const std::vector<float>& audio) {
  auto transcriber = lv::Transcriber::create(models.string(), lv::ModelArch::tinyStreaming,
                                             std::vector<lv::TranscriberOption>{{"decode_incomplete_lines", "false"}});
  auto stream = transcriber->createStream(0.5, 0, 0);
  stream->start();
  std::vector<double> out;
  auto due = Clock::now();
  for (std::size_t at = 0; at < audio.size(); at += kFrame) {
    std::this_thread::sleep_until(due);
    due += 100ms;
    const auto began = Clock::now();
    stream->addAudio(audio.data() + at, kFrame, 16000);
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
  }
  stream->stop();
  return out;
}

struct Road {
  testing::StoreRig rig;
  std::shared_ptr<FakeAudio::Script> audio = std::make_shared<FakeAudio::Script>();
  platform::testing::FakeAlerts alerts;
  std::unique_ptr<platform::DefaultsStore> defaults;
  std::unique_ptr<SpeechLibrary> library;
  std::unique_ptr<MeetingAudio> owned;
  MeetingAudio* coordinator = nullptr;

  explicit Road(const ModelSet& set) {
    audio->format = {16000, 1, true};
    ModelStoreConfig c = rig.store->config();
    c.bundledRoot = QUILLET_TEST_MODELS_DIR;
    c.bundledSets = {set};
    rig.store = std::make_unique<ModelStore>(c);
    library = std::make_unique<SpeechLibrary>(*rig.store, rig.loop, SpeechLibrary::ChoiceStore{[] { return std::nullopt; }, [](const auto&) {}},
                                              [](const std::string&) {});
    defaults = std::make_unique<platform::DefaultsStore>(rig.dir / "preferences.json");
    LogFunction quiet = [](const std::string&) {};
    NativeTranscriberConfig e;
    e.store = rig.store.get();
    e.main = &rig.loop;
    e.log = quiet;
    e.model = set;
    SystemAudioSessionConfig s;
    s.main = &rig.loop;
    s.queue = std::make_shared<platform::SerialQueue>("com.quillet.desktop.systemaudio");
    s.captureQueue = std::make_shared<platform::SerialQueue>("com.quillet.audiohelper.capture");
    s.backend = std::make_unique<FakeAudio>(audio);
    s.permission = std::make_shared<testing::FixedPermission>();
    s.log = quiet;
    MeetingAudioConfig m;
    m.main = &rig.loop;
    m.system = std::make_unique<SystemAudioSession>(std::move(s));
    m.engines = MeetingEngines::of(std::make_unique<NativeTranscriber>(e), std::make_unique<ParakeetTranscriber>(rig.loop, quiet));
    m.library = library.get();
    m.store = rig.store.get();
    m.model = set;
    m.keptRoot = rig.dir / "Meetings";
    m.replayQueue = std::make_shared<platform::SerialQueue>("Quillet meeting replay");
    m.defaults = defaults.get();
    m.permission = std::make_shared<testing::FixedPermission>();
    m.alerts = &alerts;
    m.outputKind = [] { return AudioOutputKind::other; };
    m.log = quiet;
    owned = std::make_unique<MeetingAudio>(std::move(m));
    coordinator = owned.get();
  }
  ~Road() {
    owned.reset();
    library.reset();
  }
  bool ask(testing::FakePage& page, const std::string& type, Object payload) {
    auto answer = page.request(type, std::move(payload));
    const auto end = Clock::now() + 30s;
    while (!answer.answered() && Clock::now() < end) {
      rig.loop.runUntilIdle();
      std::this_thread::sleep_for(1ms);
    }
    return answer.ok();
  }
};

void BM_SystemFrameToPageLine(benchmark::State& state) {
  const fs::path models = fs::path(QUILLET_TEST_MODELS_DIR) / "streaming";
  const std::vector<float> audio = phrases(60);
  if (audio.empty()) return state.SkipWithError("espeak-ng or sox is missing");
  for (auto _ : state) {
    const std::vector<double> model = modelMilliseconds(models, audio);
    Road road(installedSet("small_streaming", "streaming/", models, 2));
    testing::FakePage page{road.rig.loop, road.coordinator};
    if (!road.ask(page, "transcribe.prepare", {{"streams", Array{}}}) || !road.ask(page, "audio.start", {{"frames", false}}) ||
        !road.ask(page, "transcribe.start", {{"stream", "them"}}))
      return state.SkipWithError("the capture did not start");
    page.take();

    std::vector<double> whole, beyond, modelWithLines;
    auto due = Clock::now();
    const std::size_t frames = audio.size() / kFrame;
    for (std::size_t i = 0; i < frames; ++i) {
      std::this_thread::sleep_until(due);
      const auto entered = Clock::now();
      FakeAudio::deliver(*road.audio, std::vector<float>(audio.begin() + static_cast<long>(i * kFrame),
                                                          audio.begin() + static_cast<long>((i + 1) * kFrame)));
      due += 100ms;
      // Lines that reach the page before the next frame are this frame's.
      bool lined = false;
      while (Clock::now() < due && !lined) {
        road.rig.loop.runUntilIdle();
        for (const auto& [type, payload] : page.take()) lined |= type == "transcribe.line";
        if (lined) {
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - entered).count();
          whole.push_back(ms);
          beyond.push_back(ms - model[i]);
          modelWithLines.push_back(model[i]);
        }
      }
    }
    state.counters["lines"] = static_cast<double>(whole.size());
    state.counters["beyond_model_p50_ms"] = percentile(beyond, 0.5);
    state.counters["beyond_model_p95_ms"] = percentile(beyond, 0.95);
    state.counters["whole_p95_ms"] = percentile(whole, 0.95);
    state.counters["model_p95_ms"] = percentile(modelWithLines, 0.95);
    road.coordinator->stop();
    road.rig.loop.runUntilIdle();
  }
}
BENCHMARK(BM_SystemFrameToPageLine)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quillet::e2e
