// The package's asset downloader against libcurl alone. One 256 MiB model file over
// loopback, fetched in turn by both paths in one process, several rounds:
//  - "bare libcurl (stdio)": libcurl writing the body to a new file through stdio,
//    unverified; the reference.
//  - "AssetDownloader (sha256)": ensureModelPresent(), which writes a ".part" file in 64 KiB
//    pieces, computes the manifest's SHA-256 as the bytes arrive and renames the file into
//    place.
// Each path writes a new file every round: what a run wrote is deleted after it, outside
// the timing. One untimed round comes first.
// Reports min / median / max MB/s per path and, per round, the downloader's speed as a
// fraction of the reference's (its min / median / max). The application's own verified
// download is paired with the same reference in Quillet/bench/model_download_bench.cpp.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>

#include "file_digest.h"
#include "larkspur/voice/asset_downloader.h"
#include "testing/fake_core.h"
#include "testing/http_test_server.h"
#include "testing/paired_downloads.h"
#include "testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace larkspur::voice;
namespace pt = quillet::platform::testing;

constexpr size_t kSize = size_t(256) << 20;
constexpr int kRounds = 7;

void BM_AssetDownloaderAgainstBareLibcurl(benchmark::State& state) {
  const std::string body = pt::patternBody(kSize);
  auto digest = FileDigest::forType("sha256");
  digest->update(body);
  pt::HttpTestServer server;
  server.script("/model.bin", {.body = body});
  testing::FakeCore core;
  core.manifests["stt"] = {0, R"({"groups":[{"base_url":"x","files":[{"name":"model.bin","url":")" +
                                  server.url("/model.bin") + R"(","size":)" + std::to_string(kSize) +
                                  R"(,"checksum":")" + digest->finish() + R"(","checksum_type":"sha256"}]}]})"};
  testing::TempFolder folder;
  AssetDownloader::Options o;
  o.api = core.api();
  o.totalTimeout = std::chrono::minutes(5);
  AssetDownloader downloader(o);
  const fs::path root = folder.path();

  const std::vector<pt::DownloadPath> paths{
      pt::bareLibcurlPath(server.url("/model.bin"), root / "bare.bin", int64_t(kSize)),
      {"AssetDownloader (sha256)",
       [&] {
         downloader.ensureModelPresent(root, ModelSpec::stt("en"));
         return fs::file_size(root / "model.bin") == kSize;
       },
       [&] { fs::remove(root / "model.bin"); }}};
  for (auto _ : state) {
    const auto figures = pt::timeInTurn(paths, kRounds);
    std::fputs(pt::describeFigures(figures, int64_t(kSize)).c_str(), stdout);
    state.counters["downloader_vs_bare_median"] = figures[1].medianRatio();
    state.counters["downloader_vs_bare_min"] = figures[1].minRatio();
    state.counters["downloader_vs_bare_max"] = figures[1].maxRatio();
  }
}
BENCHMARK(BM_AssetDownloaderAgainstBareLibcurl)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
