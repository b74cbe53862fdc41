// A chunk of the page's microphone audio from the page to the kept audio on disk and to the
// engine, over the real WebKitGTK view. The page (served from a loopback server) says hello,
// asks for "audio.start", keeps a meeting ("audio.keep") and opens its "me" stream
// ("transcribe.start"), as the meeting page does; then each iteration asks it (one native
// event) to post one "transcribe.audio" object, {stream: "me", b64: <little-endian 32-bit
// float samples as Base64>}, the page's own message, and waits until the engine (the tests'
// recording engine) has the samples. The real bridge host hands the event to the capture
// coordinator, which decodes, keeps (MeetingAudioStore, one write per chunk) and feeds it on
// its page queue, as in the application; the kept file's growth is checked once the engine
// has the chunk. The page encodes its chunk once, before timing: the time is that of the
// post, the bridge, the main loop, the page queue, the decode, the kept write and the feed,
// plus one native-to-page event. Chunks: 1600 samples (100 ms, what the meeting page sends)
// and 80000 (the largest chunk the application takes); 0 times the round trip alone (the
// event to the page and an empty event back to the bridge's delegate). Five runs of each,
// with their least, median and greatest time.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "bench_extremes.h"
#include "quillet/platform/glib_main_loop.h"
#include "quillet/platform/webkit_engine.h"
#include "quillet/window/bridge_host.h"
#include "quillet/window/quillet_web_view.h"
#include "testing/desktop_view_host.h"
#include "testing/http_test_server.h"
#include "testing/meeting_audio_test_support.h"

namespace quillet {
namespace {

namespace fs = std::filesystem;
namespace pt = platform::testing;

constexpr char kMeeting[] = "5a1c6e0f-7b2d-4e3a-8c9f-0d1e2f3a4b5c";

constexpr char kPage[] = R"(<!doctype html><script>
const post = (m) => window.webkit.messageHandlers.quillet.postMessage(m);
let ids = 0;
const request = (type, payload = {}) => post({v: 1, type, id: "r" + ++ids, payload});
const event = (type, payload = {}) => post({v: 1, type, payload});
function base64(samples) {
  const bytes = new Uint8Array(samples.buffer, samples.byteOffset, samples.byteLength);
  let text = "";
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(text);
}
const [samples, meeting] = location.hash.slice(1).split(",");
const chunk = new Float32Array(Number(samples));
for (let i = 0; i < chunk.length; i++) chunk[i] = 0.25 * Math.sin(i / 7);
const b64 = base64(chunk);
window.quilletDesktop = {
  async receive(m) {
    if (m.type === "setup") {
      const started = await request("audio.start", {frames: false});
      event("audio.keep", {meeting});
      const opened = await request("transcribe.start", {stream: "me"});
      event("bench.ready", {ok: !!(started && started.ok && opened && opened.ok)});
    }
    if (m.type === "go") event("transcribe.audio", {stream: "me", b64});
    if (m.type === "ping") event("bench.pong", {});
  },
};
post({v: 1, type: "hello", payload: {bridge: 1}});
</script>)";

// The page's side of the bridge: the coordinator's requests and events, and the page's word
// that it is ready.
struct PageDelegate : BridgeHostDelegate {
  explicit PageDelegate(MeetingAudio& c) : coordinator(c) {}
  void bridgeHostDidReceive(BridgeHost& h, const BridgeMessage& event) override {
    if (event.type == "bench.ready") ready = event.read_bool("ok").value_or(false) ? 1 : -1;
    else if (event.type == "bench.pong") ++pongs;
    else coordinator.handleEvent(event, h);
  }
  void bridgeHostHandle(BridgeHost& h, const BridgeMessage& request, BridgeReply reply) override {
    if (!coordinator.handleRequest(request, h, nullptr, reply)) reply.fail("unknown_type");
  }
  MeetingAudio& coordinator;
  int ready = 0;
  int pongs = 0;
};

void BM_PageAudioToKeptAudioAndEngine(benchmark::State& state) {
  if (!pt::startToolkit()) return state.SkipWithError("no display");
  const auto samples = static_cast<std::size_t>(state.range(0));
  testing::StoreRig rig;  // its store and temporary folder
  {
    auto engine = pt::createTestEngine(rig.dir / "web", {bridgeHandler()});
    pt::HttpTestServer server{"127.0.0.1"};
    pt::HttpScript script;
    script.headers = {{"Content-Type", "text/html"}};
    script.body = kPage;
    server.script("/bench.html", script);
    static platform::GlibMainLoop* const loop = new platform::GlibMainLoop;  // one per process
    auto recording = std::make_unique<testing::FakeEngine>(*loop);
    testing::FakeEngine& fed = *recording;
    // The page queue wakes the main loop when the engine has a chunk.
    fed.onFed = [](const std::string&) { loop->post([] {}); };
    MeetingEngines engines;
    engines.streaming = std::move(recording);
    engines.accurate = std::make_unique<testing::FakeEngine>(*loop);
    testing::LiveRoad road(*loop, *rig.store, testing::smallSet(), std::move(engines), rig.dir);
    PageDelegate delegate(*road.coordinator);
    auto view = engine->createView();
    pt::OffscreenViewHost window(*view);
    BridgeHost host(*loop, BridgeHostOptions{OriginRules(*WebOrigin::from_string(server.url("")), false)});
    host.attach(view.get());
    host.setDelegate(&delegate);
    view->loadUrl(server.url("/bench.html") + "#" + std::to_string(samples) + "," + kMeeting);
    if (!pt::spinUntil([&] { return host.connected(); })) return state.SkipWithError("the page did not connect");
    host.send("setup", {});
    if (!pt::spinUntil([&] { return delegate.ready != 0; }) || delegate.ready < 0)
      return state.SkipWithError("the page could not start its stream");
    const fs::path kept = rig.dir / "Meetings" / kMeeting / "me.pcm";
    std::size_t sent = 0;
    bool keptAll = true;
    // Samples 0: the native event to the page and an empty event back, the fixed cost.
    for (auto _ : state) {
      if (samples == 0) {
        const int before = delegate.pongs;
        host.send("ping", {});
        if (!pt::spinUntil([&] { return delegate.pongs > before; })) return state.SkipWithError("the page did not answer");
        continue;
      }
      host.send("go", {});
      sent += samples;
      if (!pt::spinUntil([&] { return fed.count("me") >= sent; })) return state.SkipWithError("no audio reached the engine");
      state.PauseTiming();
      std::error_code error;
      // 16-bit samples; the append returned before the feed.
      keptAll = keptAll && fs::file_size(kept, error) >= 2 * sent && !error;
      {
        std::lock_guard lock(fed.mu);  // keeps the recording engine's record small
        fed.feeds.clear();
      }
      state.ResumeTiming();
    }
    if (!keptAll) state.SkipWithError("a chunk was fed but not kept");
    state.counters["samples"] = static_cast<double>(samples);
    state.counters["kept_MB"] = static_cast<double>(2 * sent) / (1 << 20);
    host.setDelegate(nullptr);
    host.attach(nullptr);
  }
}
// The meeting page's 100 ms chunk, the largest chunk the application takes, and the round
// trip alone.
BENCHMARK(BM_PageAudioToKeptAudioAndEngine)
    ->Arg(0)
    ->Arg(1600)
    ->Arg(80000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->Apply(quillet::bench::extremes);

}  // namespace
}  // namespace quillet
