// A 256 MiB model download over loopback: the asset downloader (SHA-256 verified, written to
// disk) against the bare HTTP client writing the same body to a file, as a plain download
// would.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "file_digest.h"
#include "larkspur/voice/asset_downloader.h"
#include "testing/fake_core.h"
#include "testing/http_test_server.h"
#include "testing/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using namespace larkspur::voice;
using quillet::platform::testing::HttpTestServer;

constexpr size_t kSize = size_t(256) << 20;

struct Fixture {
  Fixture() {
    const std::string body = quillet::platform::testing::patternBody(kSize);
    auto digest = FileDigest::forType("sha256");
    digest->update(body);
    server.script("/model.bin", {.body = body});
    core.manifests["stt"] = {0, R"({"groups":[{"base_url":"x","files":[{"name":"model.bin","url":")" +
                                    server.url("/model.bin") + R"(","size":)" + std::to_string(kSize) +
                                    R"(,"checksum":")" + digest->finish() + R"(","checksum_type":"sha256"}]}]})"};
  }
  testing::FakeCore core;
  HttpTestServer server;
  testing::TempFolder folder;
  const fs::path root = folder.path();
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_AssetDownloaderVerified(benchmark::State& state) {
  Fixture& f = fixture();
  AssetDownloader::Options o;
  o.api = f.core.api();
  o.totalTimeout = std::chrono::minutes(5);
  AssetDownloader d(o);
  for (auto _ : state) {
    fs::remove(f.root / "model.bin");
    d.ensureModelPresent(f.root, ModelSpec::stt("en"));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
BENCHMARK(BM_AssetDownloaderVerified)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareHttpClient(benchmark::State& state) {
  Fixture& f = fixture();
  auto client = quillet::platform::makeCurlHttpClient();
  quillet::platform::HttpRequest r;
  r.url = f.server.url("/model.bin");
  r.schemes = quillet::platform::SchemePolicy::kHttpOrHttps;
  r.maxBodyBytes = int64_t(kSize);
  const fs::path target = f.root / "bare.bin";
  for (auto _ : state) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    quillet::platform::HttpHandlers h;
    h.onBody = [fd](std::string_view piece) { return ::write(fd, piece.data(), piece.size()) == ssize_t(piece.size()); };
    const auto result = client->perform(r, h);
    ::close(fd);
    if (!result.ok()) state.SkipWithError(result.error.message().c_str());
  }
  fs::remove(target);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kSize));
}
BENCHMARK(BM_BareHttpClient)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
