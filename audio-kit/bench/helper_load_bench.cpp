// A bounded load on loopback: 1,000 connect, handshake and close cycles, half with an
// allowed origin and half refused with 403, while one page captures. Reports the cycles per
// second, the frames the capturing page received meanwhile, whether it still answers, and
// the descriptors the process holds afterwards beyond what it held before (0 expected).
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <thread>

#include "testing/helper_server_rig.h"

namespace quillet::audiokit {
namespace {

using namespace std::chrono_literals;

int openDescriptors() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++n;
    closedir(dir);
  }
  return n;
}

void BM_HelperConnectCycles(benchmark::State& state) {
  constexpr int kCycles = 1000;
  testing::HelperServerRig rig;
  if (!rig.ok()) return state.SkipWithError("server did not listen");
  auto page = rig.capturingPage();
  if (!page) return state.SkipWithError("page could not start capture");
  std::this_thread::sleep_for(200ms);
  const int before = openDescriptors();

  int accepted = 0, refused = 0, failed = 0, frames = 0;
  for (auto _ : state) {
    for (int i = 0; i < kCycles; ++i) {
      testing::WsClient client;
      const bool good = i % 2 == 0;
      const int status = client.connect(rig.port(), good ? rig.kOrigin : "https://evil.example");
      if (good && status == 101 && client.readText()) {
        ++accepted;
        client.close();
      } else if (!good && status == 403) {
        ++refused;
      } else {
        ++failed;
      }
      if (i % 50 == 0) frames += page->countBinary(1ms);
    }
  }
  frames += page->countBinary(200ms);
  page->sendText(R"({"type":"ping"})");
  const bool stillServed = page->readText(2s).value_or("") == R"({"type":"pong"})";
  std::this_thread::sleep_for(300ms);  // let the server finish closing the last connections
  state.counters["cycles_per_s"] = benchmark::Counter(kCycles, benchmark::Counter::kIsRate);
  state.counters["accepted"] = accepted;
  state.counters["refused_403"] = refused;
  state.counters["failed"] = failed;
  state.counters["page_frames"] = frames;
  state.counters["page_still_served"] = stillServed;
  state.counters["fds_leaked"] = openDescriptors() - before;
}
BENCHMARK(BM_HelperConnectCycles)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quillet::audiokit
