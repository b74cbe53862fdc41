// An 80000-sample "transcribe.audio" object from the page to the bridge's delegate over the
// real WebKitGTK view. Each iteration asks the page (one native event) to post the object
// and waits until the delegate has it, so the time is an upper bound of the page-to-delegate
// path; the empty chunk shows the fixed cost of that round trip.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "quillet/bridge_host.h"
#include "quillet/quillet_web_view.h"
#include "quillet/platform/glib_main_loop.h"
#include "quillet/platform/webkit_engine.h"
#include "testing/desktop_view_host.h"
#include "testing/http_test_server.h"

namespace quillet {
namespace {

namespace pt = platform::testing;

struct Counter : BridgeHostDelegate {
  int audio = 0;
  size_t bytes = 0;
  void bridgeHostDidReceive(BridgeHost&, const BridgeMessage& event) override {
    if (event.type != "transcribe.audio") return;
    ++audio;
    bytes = event.read_string("pcm").value_or("").size();
  }
  void bridgeHostHandle(BridgeHost&, const BridgeMessage&, BridgeReply reply) override { reply.send({}); }
};

constexpr char kPage[] = R"(<!doctype html><script>
const q = (m) => window.webkit.messageHandlers.quillet.postMessage(m);
const samples = Number(location.hash.slice(1));
const bytes = new Uint8Array(samples * 4);
for (let i = 0; i < bytes.length; i++) bytes[i] = i % 251;
let binary = "";
for (let i = 0; i < bytes.length; i++) binary += String.fromCharCode(bytes[i]);
const audio = {v: 1, type: "transcribe.audio", payload: {stream: "me", pcm: btoa(binary)}};
window.quilletDesktop = { receive(m) { if (m.type === "go") q(audio); } };
q({v: 1, type: "hello", payload: {}});
</script>)";

void BM_PageAudioToDelegate(benchmark::State& state) {
  if (!pt::startToolkit()) return state.SkipWithError("no display");
  char pattern[] = "/tmp/quillet-bridge-bench-XXXXXX";
  std::filesystem::path folder = mkdtemp(pattern);
  {
    auto engine = pt::createTestEngine(folder, {bridgeHandler()});
    pt::HttpTestServer server{"127.0.0.1"};
    pt::HttpScript script;
    script.headers = {{"Content-Type", "text/html"}};
    script.body = kPage;
    server.script("/bench.html", script);
    platform::GlibMainLoop loop;
    Counter counter;
    auto view = engine->createView();
    pt::OffscreenViewHost window(*view);
    BridgeHost host(loop, BridgeHostOptions{OriginRules(*WebOrigin::from_string(server.url("")), false)});
    host.attach(view.get());
    host.setDelegate(&counter);
    view->loadUrl(server.url("/bench.html") + "#" + std::to_string(state.range(0)));
    if (!pt::spinUntil([&] { return host.connected(); })) return state.SkipWithError("the page did not connect");
    for (auto _ : state) {
      int before = counter.audio;
      host.send("go", {});
      if (!pt::spinUntil([&] { return counter.audio > before; })) return state.SkipWithError("no audio arrived");
    }
    state.counters["pcm_bytes"] = static_cast<double>(counter.bytes);
    host.attach(nullptr);
  }
  std::filesystem::remove_all(folder);
}
// 80000 samples, and an empty chunk for the fixed cost of the round trip.
BENCHMARK(BM_PageAudioToDelegate)->Arg(80000)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quillet
