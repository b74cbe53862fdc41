// Capture frames to a browser page through the helper server on loopback: the time from a
// block entering the capture to its frame arriving at the page, at ten frames a second, and
// the process's CPU share meanwhile. With Arg(16), sixteen connections wait behind a stalled
// handshake the whole time. Goal: under 2 ms from capture to page.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstring>
#include <thread>

#include "testing/helper_server_rig.h"

namespace quillet::audiokit {
namespace {

using namespace std::chrono_literals;
using platform::testing::FakeSystemAudio;

double processCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

void BM_HelperFrameToPage(benchmark::State& state) {
  testing::HelperServerRig rig;
  if (!rig.ok()) return state.SkipWithError("server did not listen");
  auto page = rig.capturingPage();
  if (!page) return state.SkipWithError("page could not start capture");

  std::vector<std::unique_ptr<testing::WsClient>> idle;
  for (int i = 0; i < state.range(0); ++i) {
    idle.push_back(std::make_unique<testing::WsClient>());
    idle.back()->connectRaw(rig.port());  // never sends its request
  }

  float marker = 1;
  const auto wallStart = std::chrono::steady_clock::now();
  const double cpuStart = processCpuSeconds();
  for (auto _ : state) {
    marker = marker >= 0.5f ? 0.01f : marker + 0.01f;
    const auto sent = std::chrono::steady_clock::now();
    FakeSystemAudio::deliver(rig.script(), std::vector<float>(1600, marker));
    bool arrived = false;
    while (!arrived) {
      auto m = page->read(2s);
      if (!m) return state.SkipWithError("no frame");
      if (!m->binary || m->data.size() != 6400) continue;
      float middle;
      std::memcpy(&middle, m->data.data() + 3200, sizeof middle);
      arrived = middle == marker;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
    std::this_thread::sleep_until(sent + 100ms);  // ten frames a second
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  state.counters["cpu_percent"] = 100 * (processCpuSeconds() - cpuStart) / wall;
}
BENCHMARK(BM_HelperFrameToPage)->Arg(0)->Arg(16)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillet::audiokit
