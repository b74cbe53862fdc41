// The application's verified model download against libcurl alone. One 256 MiB model file
// over loopback, fetched in turn by both paths in one process, several rounds:
//  - "bare libcurl (stdio)": libcurl writing the body to a new file through stdio,
//    unverified; the reference.
//  - "ModelStore (sha256)": ModelStore::download() of a one-file set, as "speech.download"
//    and the engine run it: the transfer to a temporary file beside the destination, the
//    SHA-256 computed as the bytes arrive, the size and digest checked, the file renamed into
//    place.
// Each path writes a new file every round: what a run wrote is deleted after it, outside
// the timing. One untimed round comes first.
// Reports min / median / max MB/s per path and, per round, the store's speed as a fraction
// of the reference's (its min / median / max). The package's asset downloader is paired with
// the same reference in LarkspurVoice/bench/download_bench.cpp.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

#include "quillet/platform/http_client.h"
#include "quillet/sha256.h"
#include "quillet/speech/model_store.h"
#include "testing/http_test_server.h"
#include "testing/paired_downloads.h"
#include "testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;
namespace pt = quillet::platform::testing;
using quillet::ModelSet;
using quillet::ModelStore;

constexpr std::size_t kSize = std::size_t(256) << 20;
constexpr int kRounds = 7;

void BM_ModelStoreAgainstBareLibcurl(benchmark::State& state) {
  const std::string body = pt::patternBody(kSize);
  const ModelSet set{"bench", "Bench", "bench/v1/",
                     {quillet::ModelFile{"model.bin", std::int64_t(kSize), quillet::sha256_hex(body)}}, 0};
  pt::HttpTestServer server;
  server.script("/larkspur/bench/v1/model.bin", {.body = body});
  pt::TempFolder folder{"quillet-download-bench"};
  quillet::ModelStoreConfig c;
  c.root = folder.path() / "models";
  c.accurateRoot = folder.path() / "accurate";
  c.http = quillet::platform::makeCurlHttpClient();
  c.userAgent = "QuilletDesktop/bench (macos)";
  ModelStore store(std::move(c));
  const fs::path placed = folder.path() / "models/bench/v1/model.bin";

  const std::vector<pt::DownloadPath> paths{
      pt::bareLibcurlPath(server.url("/larkspur/bench/v1/model.bin"), folder.path() / "bare.bin", std::int64_t(kSize)),
      {"ModelStore (sha256)",
       [&] {
         store.download({set}, server.url("/"), {}, {});
         return ModelStore::fileSize(placed) == std::int64_t(kSize);
       },
       [&] { fs::remove(placed); }}};
  for (auto _ : state) {
    const auto figures = pt::timeInTurn(paths, kRounds);
    std::fputs(pt::describeFigures(figures, std::int64_t(kSize)).c_str(), stdout);
    state.counters["store_vs_bare_median"] = figures[1].medianRatio();
    state.counters["store_vs_bare_min"] = figures[1].minRatio();
    state.counters["store_vs_bare_max"] = figures[1].maxRatio();
  }
}
BENCHMARK(BM_ModelStoreAgainstBareLibcurl)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
