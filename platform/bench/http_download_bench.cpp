// A 256 MiB loopback download into a file: through HttpClient, and through libcurl alone with
// the same receive buffer, for comparison.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "quillet/platform/http_client.h"
#include "testing/http_test_server.h"

namespace quillet::platform {
namespace {

// 256 shifted left by 20 is 268,435,456 bytes, which still fits a 32-bit unsigned value.
constexpr std::size_t kBodyBytes = 256u << 20;

struct Fixture {
  testing::HttpTestServer server;
  std::string folder;
  std::string url;

  Fixture() {
    server.script("/big.bin", {.body = testing::patternBody(kBodyBytes)});
    url = server.url("/big.bin");
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable array,
    // not a pointer to a literal.
    char pattern[] = "/tmp/quillet-http-bench-XXXXXX";
    folder = mkdtemp(pattern);
  }
  ~Fixture() { std::filesystem::remove_all(folder); }
  std::string file() const { return folder + "/download.bin"; }
};

// Built on the first call and shared by both benchmarks, so the large body is generated once; the
// folder is removed at program exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// `ok` covers the whole run, while `bytes` is the size from the last iteration alone.
void finish(benchmark::State& state, bool ok, std::int64_t bytes) {
  if (!ok || bytes != static_cast<std::int64_t>(kBodyBytes)) state.SkipWithError("download failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(kBodyBytes));
}

void BM_HttpClientDownloadToFile(benchmark::State& state) {
  Fixture& f = fixture();
  auto client = makeCurlHttpClient();
  bool ok = true;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    std::FILE* out = std::fopen(f.file().c_str(), "wb");
    HttpRequest r = testing::loopbackRequest(f.url);
    // 2^40 bytes, far above the 2^28-byte body, so the limit does not cut the download short.
    r.maxBodyBytes = std::int64_t{1} << 40;
    HttpHandlers h;
    h.onBody = [out](std::string_view piece) {
      return std::fwrite(piece.data(), 1, piece.size(), out) == piece.size();
    };
    const HttpResult result = client->perform(r, h);
    std::fclose(out);
    ok = ok && result.ok();
    bytes = result.bodyBytes;
  }
  finish(state, ok, bytes);
}

// libcurl passes 1 as the element size, so `n` is already the byte count. Returning less than `n`
// makes libcurl abort the transfer with a write error.
size_t writeToFile(char* data, size_t, size_t n, void* file) {
  return std::fwrite(data, 1, n, static_cast<std::FILE*>(file));
}

void BM_BareLibcurlDownloadToFile(benchmark::State& state) {
  Fixture& f = fixture();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  bool ok = true;
  curl_off_t bytes = 0;
  for (auto _ : state) {
    std::FILE* out = std::fopen(f.file().c_str(), "wb");
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, f.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, writeToFile);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, out);
    // After one failure the && skips further transfers, and finish() then reports the error.
    ok = ok && curl_easy_perform(e) == CURLE_OK;
    // The size must be read before cleanup frees the handle.
    curl_easy_getinfo(e, CURLINFO_SIZE_DOWNLOAD_T, &bytes);
    curl_easy_cleanup(e);
    std::fclose(out);
  }
  finish(state, ok, bytes);
}

// Wall time is used because a download is largely waiting, which the thread's CPU time would leave
// out.
BENCHMARK(BM_BareLibcurlDownloadToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_HttpClientDownloadToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
}  // namespace quillet::platform
