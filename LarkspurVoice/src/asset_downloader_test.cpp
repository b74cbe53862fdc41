// The downloader against the loopback HTTP test server, with manifests from the scripted
// core: resume, restarts, verification, refusals, free space and cancellation.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "file_digest.h"
#include "larkspur/voice/asset_downloader.h"
#include "testing/fake_core.h"
#include "testing/http_test_server.h"
#include "testing/temp_folder.h"

namespace larkspur::voice {
namespace {

namespace fs = std::filesystem;
using quillet::platform::testing::HttpScript;
using quillet::platform::testing::HttpTestServer;
using quillet::platform::testing::patternBody;
using testing::FakeCore;

// The type must be one FileDigest supports, since forType returns null for others and the pointer
// is used unchecked. The result has the manifest's own form for the type: hex for sha256, base64
// for crc32c.
std::string digestOf(const std::string& type, const std::string& body) {
  auto d = FileDigest::forType(type);
  d->update(body);
  return d->finish();
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Ties a scripted core to a loopback server: serve() sets both the manifest the core hands out and
// the answer the server gives, so they agree by default. A test makes them disagree by calling
// server.script() afterwards, which changes the answer but leaves the listed size and checksum
// alone. Each test gets a new fixture, so files, requests and entries do not carry over.
class Downloads : public ::testing::Test {
 protected:

  // One file served at /<name>, listed with its size and checksum.
  void serve(const std::string& name, const std::string& body, HttpScript script = {}, const std::string& type = "sha256",
             std::optional<std::string> checksum = std::nullopt) {
    // The body argument replaces any body set in the script, so the listed size and digest
    // describe what this script serves.
    script.body = body;
    server.script("/" + name, script);
    // Entries add up over calls: a second serve() in one test gives a manifest with two files, in
    // call order. Serving a name again lists it twice unless entries is cleared first.
    if (!entries.empty()) entries += ",";
    entries += R"({"name":")" + name + R"(","url":")" + server.url("/" + name) + R"(","size":)" +
               std::to_string(body.size()) + R"(,"checksum":")" + checksum.value_or(digestOf(type, body)) +
               R"(","checksum_type":")" + type + R"("})";
    // The base_url "x" would not pass as an address. It is not used, because every entry carries
    // its own url and readManifest turns to the base only without one.
    core.manifests["stt"] = {0, R"({"groups":[{"base_url":"x","files":[)" + entries + "]}]}"};
  }

  AssetDownloader downloader(std::optional<int64_t> freeSpace = std::nullopt,
                             quillet::platform::Duration idle = std::chrono::seconds(10)) {
    AssetDownloader::Options o;
    o.api = core.api();
    o.idleTimeout = idle;
    o.totalTimeout = std::chrono::seconds(30);
    // Stands in for the real disk query: nullopt means the free space is unknown, and the tests
    // that leave it so expect the download to go ahead.
    o.freeSpace = [freeSpace](const fs::path&) { return freeSpace; };
    return AssetDownloader(o);
  }

  // Runs f and returns the AssetDownloadError it throws, so a test can examine several properties
  // of it. Exceptions of other types pass through and fail the test. If nothing is thrown, the
  // failure is recorded first and the cancelled() value only gives the caller something to go on
  // with.
  template <typename F>
  AssetDownloadError failure(F&& f) {
    try {
      f();
    } catch (const AssetDownloadError& e) {
      return e;
    }
    ADD_FAILURE() << "no AssetDownloadError";
    return AssetDownloadError::cancelled();
  }

  FakeCore core;
  HttpTestServer server;
  testing::TempFolder folder;
  // Initialised from folder, so it must stay declared after it: members are initialised in
  // declaration order.
  const fs::path root = folder.path();
  std::string entries;
  const ModelSpec modelSpec = ModelSpec::stt("en", ModelArch::tinyStreaming);
};

TEST_F(Downloads, FetchesVerifiesAndReportsThenSkipsWhatIsPresent) {
  const std::string big = patternBody(600000);
  const std::string small = patternBody(65536, 2);
  serve("sub/big.bin", big, {}, "sha256");
  serve("small.bin", small, {}, "crc32c");
  const auto d = downloader();
  EXPECT_FALSE(d.isModelPresent(root, modelSpec));
  std::vector<DownloadProgress> reports;
  EXPECT_EQ(d.ensureModelPresent(root, modelSpec, [&](const DownloadProgress& p) { reports.push_back(p); }), root);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 600000-byte bodies.
  EXPECT_TRUE(readFile(root / "sub/big.bin") == big);
  EXPECT_TRUE(readFile(root / "small.bin") == small);
  EXPECT_FALSE(fs::exists(root / "small.bin.part"));
  EXPECT_TRUE(d.isModelPresent(root, modelSpec));
  EXPECT_EQ(core.manifestCalls["stt"].options,
            (std::vector<std::pair<std::string, std::string>>{{"model_arch", "2"}}));

  std::vector<std::tuple<std::string, int64_t, int64_t, int64_t>> seen;
  for (const auto& p : reports) seen.emplace_back(p.relativePath, p.fileIndex, p.bytesDownloaded, p.bytesTotal);
  using T = std::tuple<std::string, int64_t, int64_t, int64_t>;
  // Each file opens with a report at its starting offset, then one per 262144 bytes and one at the
  // end: 600000 is 2 * 262144 + 75712, hence four reports. The 65536-byte file never reaches a
  // full step and gets two. File indexes count from 1.
  EXPECT_EQ(seen, (std::vector<T>{{"sub/big.bin", 1, 0, 600000},
                                  {"sub/big.bin", 1, 262144, 600000},
                                  {"sub/big.bin", 1, 524288, 600000},
                                  {"sub/big.bin", 1, 600000, 600000},
                                  {"small.bin", 2, 0, 65536},
                                  {"small.bin", 2, 65536, 65536}}));
  EXPECT_EQ(reports.back().totalFiles, 2);

  // With both files in place the second call must leave the request count as it was.
  const size_t requests = server.requestCount();
  d.ensureModelPresent(root, modelSpec);
  EXPECT_EQ(server.requestCount(), requests);
}

TEST_F(Downloads, ACutDownloadResumesWithARangeAndEndsVerified) {
  const std::string body = patternBody(300000);
  // The server breaks off after 200000 of 300000 bytes. The partial file holds whole 65536-byte
  // blocks, so at most 3 * 65536 = 196608 of them can stay; the test asks only for a non-zero
  // multiple, as the exact count depends on what arrived.
  serve("model.bin", body, {.cutAfter = 200000});
  const auto d = downloader();
  const AssetDownloadError cut = failure([&] { d.ensureModelPresent(root, modelSpec); });
  EXPECT_EQ(cut.kind(), AssetDownloadError::Kind::fileWrite);
  // A write failure names the partial file on disk, while a verification failure names the file as
  // the manifest does.
  EXPECT_EQ(cut.path(), (root / "model.bin.part").string());
  const auto kept = fs::file_size(root / "model.bin.part");
  EXPECT_EQ(kept % 65536, 0u);
  EXPECT_GT(kept, 0u);

  // Only the answer changes here. The manifest still lists the digest of all 300000 bytes, so the
  // kept start and the fetched rest must join up exactly to pass.
  server.script("/model.bin", {.body = body});
  std::vector<DownloadProgress> reports;
  d.ensureModelPresent(root, modelSpec, [&](const DownloadProgress& p) { reports.push_back(p); });
  const auto last = server.requests().back();
  EXPECT_EQ(last.header("Range"), "bytes=" + std::to_string(kept) + "-");
  // Progress of a resumed file starts at the kept bytes, and its total is the whole file, not the
  // remainder.
  EXPECT_EQ(reports.front().bytesDownloaded, int64_t(kept));
  EXPECT_EQ(reports.front().bytesTotal, 300000);
  EXPECT_TRUE(readFile(root / "model.bin") == body);
}

TEST_F(Downloads, RangeAnswersThatDoNotContinueThePartialFile) {
  const std::string body = patternBody(5000);
  const auto d = downloader();
  // The temporary stream closes at the end of the statement, so the 1000 bytes are on disk before
  // the download looks for them.
  auto seedPartial = [&] { std::ofstream(root / "model.bin.part", std::ios::binary) << body.substr(0, 1000); };

  // 200: starts again from the first byte.
  serve("model.bin", body, {.range = HttpScript::Range::kIgnore});
  seedPartial();
  d.ensureModelPresent(root, modelSpec);
  EXPECT_TRUE(readFile(root / "model.bin") == body);
  // A finished file would count as present, and the next case would send no request at all.
  fs::remove(root / "model.bin");

  // 416: the partial file goes, so the next call starts afresh.
  server.script("/model.bin", {.body = body, .range = HttpScript::Range::kUnsatisfiable});
  seedPartial();
  AssetDownloadError e = failure([&] { d.ensureModelPresent(root, modelSpec); });
  EXPECT_EQ(e.kind(), AssetDownloadError::Kind::httpStatus);
  EXPECT_EQ(e.code(), 416);
  EXPECT_EQ(e.description(), "HTTP 416 fetching model.bin");
  EXPECT_FALSE(fs::exists(root / "model.bin.part"));
  // The server would still answer any range with 416. This call succeeds only because the partial
  // file is gone and no Range header is sent; a kept one would bring the same refusal on every
  // try.
  d.ensureModelPresent(root, modelSpec);
  EXPECT_FALSE(server.requests().back().header("Range"));
  fs::remove(root / "model.bin");

  // A 206 that starts elsewhere is never appended.
  server.script("/model.bin", {.body = body, .range = HttpScript::Range::kWrong});
  seedPartial();
  e = failure([&] { d.ensureModelPresent(root, modelSpec); });
  EXPECT_EQ(e.kind(), AssetDownloadError::Kind::badResponse);
  EXPECT_FALSE(fs::exists(root / "model.bin.part"));
  EXPECT_FALSE(fs::exists(root / "model.bin"));
}

TEST_F(Downloads, AFileThatDoesNotMatchItsManifestIsNotKept) {
  const std::string body = patternBody(70000);
  const auto d = downloader();
  // Each arrange step sets up one disagreement between manifest and answer. Where it calls serve()
  // and then server.script(), the first fixes the listed size and digest and the second what is
  // really sent.
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"wrong sha256", [&] { serve("m.bin", body, {}, "sha256", std::string(64, '0')); }},
      {"wrong crc32c", [&] { serve("m.bin", body, {}, "crc32c", std::string("AAAAAA==")); }},
      {"longer body, no length announced",
       [&] {
         serve("m.bin", body.substr(0, 60000));
         server.script("/m.bin", {.body = body, .contentLength = false});
       }},
      {"shorter body, no length announced",
       [&] {
         serve("m.bin", body);
         server.script("/m.bin", {.body = body.substr(0, 100), .contentLength = false});
       }},
      {"resumed body runs past the size, no length announced",
       [&] {
         // The listed size is 60000 and 1000 bytes are already there. The remaining 69000 bytes of
         // the 70000-byte body would take the file past its size, which has to be noticed although
         // no length is announced.
         serve("m.bin", body.substr(0, 60000));
         server.script("/m.bin", {.body = body, .contentLength = false});
         std::ofstream(root / "m.bin.part", std::ios::binary) << body.substr(0, 1000);
       }},
      {"announced length differs", [&] {
         serve("m.bin", body.substr(0, 60000));
         server.script("/m.bin", {.body = body});
       }},
  };
  for (const Case& c : cases) {
    // Without this, the m.bin entries of earlier cases would stay in the manifest ahead of the
    // current one.
    entries.clear();
    c.arrange();
    const AssetDownloadError e = failure([&] { d.ensureModelPresent(root, modelSpec); });
    EXPECT_EQ(e.kind(), AssetDownloadError::Kind::verificationFailed) << c.name << ": " << e.description();
    EXPECT_EQ(e.path(), "m.bin") << c.name;
    EXPECT_FALSE(fs::exists(root / "m.bin")) << c.name;
    // The partial file has to go as well, or the next call would resume on top of bytes already
    // known to be wrong.
    EXPECT_FALSE(fs::exists(root / "m.bin.part")) << c.name;
  }
}

TEST_F(Downloads, RefusedManifestsWriteNothing) {
  const auto d = downloader();
  // Each manifest has a single fault: a name that climbs out of the folder, a scheme that is not
  // allowed, a negative size. The other members are acceptable, so the refusal can come from
  // nothing else.
  for (const std::string& manifest : {
           R"({"groups":[{"base_url":"x","files":[{"name":"../escape.bin","url":")" + server.url("/a") + R"("}]}]})",
           std::string(R"({"groups":[{"base_url":"x","files":[{"name":"a.bin","url":"file:///etc/hostname"}]}]})"),
           std::string(R"({"groups":[{"base_url":"x","files":[{"name":"a.bin","url":"https://h.example/a","size":-5}]}]})"),
       }) {
    core.manifests["stt"] = {0, manifest};
    // The target "inner" does not exist yet. Finding root empty after the loop shows that a
    // refused manifest does not even create the folder.
    EXPECT_EQ(failure([&] { d.ensureModelPresent(root / "inner", modelSpec); }).kind(),
              AssetDownloadError::Kind::invalidManifest);
    EXPECT_FALSE(d.isModelPresent(root / "inner", modelSpec));
  }
  EXPECT_TRUE(fs::is_empty(root));
  EXPECT_EQ(server.requestCount(), 0u);

  // A negative status from the core surfaces as LarkspurError, not as a manifest error.
  core.manifests["stt"] = {-3, std::nullopt};
  EXPECT_THROW(d.ensureModelPresent(root, modelSpec), LarkspurError);
  // A manifest without files leaves nothing to fetch, so ensureModelPresent succeeds, yet
  // isModelPresent does not call such a model present.
  core.manifests["stt"] = {0, std::string(R"({"groups":[]})")};
  EXPECT_EQ(d.ensureModelPresent(root, modelSpec), root);
  EXPECT_FALSE(d.isModelPresent(root, modelSpec));
}

TEST_F(Downloads, StatusRedirectsAndSpace) {
  const std::string body = patternBody(1000);
  serve("m.bin", body);
  // The status wins over the page's length: a 5000-byte error page for a 1000-byte file is
  // an HTTP error too, not a file that failed verification.
  AssetDownloadError e = AssetDownloadError::cancelled();
  for (const std::string& page : {std::string("missing"), patternBody(5000)}) {
    server.script("/m.bin", {.status = 404, .body = page, .range = HttpScript::Range::kIgnore});
    std::ofstream(root / "m.bin.part") << "keep";
    e = failure([&] { downloader().ensureModelPresent(root, modelSpec); });
    EXPECT_EQ(e.description(), "HTTP 404 fetching m.bin") << page.size();
    // Unlike a 416, a 404 says nothing about the partial file, so its bytes stay for a later
    // resume.
    EXPECT_EQ(readFile(root / "m.bin.part"), "keep") << page.size();
    fs::remove(root / "m.bin.part");
  }

  // Redirects go to https only.
  server.script("/m.bin", {.redirectTo = server.url("/elsewhere.bin")});
  // The target is plain http on loopback, which a manifest may name but a redirect may not lead
  // to.
  EXPECT_THROW(downloader().ensureModelPresent(root, modelSpec), TransportError);

  server.script("/m.bin", {.body = body});
  // Beyond the file's 1000 bytes, 8388608 (8 MiB) must stay free. Here one byte is lacking: 1000 +
  // 8388607 = 8389607. The call below with one more byte passes, so the limit itself is enough.
  // The message gives the file's size without the reserve.
  e = failure([&] { downloader(1000 + 8388607).ensureModelPresent(root, modelSpec); });
  EXPECT_EQ(e.kind(), AssetDownloadError::Kind::insufficientSpace);
  EXPECT_EQ(e.description(), "Not enough disk space for m.bin: need 1000 bytes, 8389607 available");
  EXPECT_FALSE(fs::exists(root / "m.bin.part"));
  downloader(1000 + 8388608).ensureModelPresent(root, modelSpec);
  EXPECT_TRUE(fs::exists(root / "m.bin"));
}

TEST_F(Downloads, StopWhileTheBodyArrivesAndAStalledBody) {
  const std::string body = patternBody(400000);
  serve("m.bin", body, {.stallAfter = 200000});
  const auto d = downloader();
  std::stop_source stop;
  // Waits for two full blocks (131072 bytes) before stopping, so the stop arrives in mid-body. The
  // threshold must stay below the 200000 bytes sent before the stall, or the loop would not end.
  // The exists() test comes first because file_size throws for a missing file.
  std::thread canceller([&] {
    while (fs::exists(root / "m.bin.part") ? fs::file_size(root / "m.bin.part") < 131072 : true)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stop.request_stop();
  });
  const AssetDownloadError e = failure([&] { d.ensureModelPresent(root, modelSpec, nullptr, stop.get_token()); });
  canceller.join();
  EXPECT_EQ(e.kind(), AssetDownloadError::Kind::cancelled);
  EXPECT_EQ(e.description(), "Download cancelled");
  EXPECT_EQ(fs::file_size(root / "m.bin.part") % 65536, 0u);
  // The token is already stopped at the call, and this case is expected as CancellationError.
  EXPECT_THROW(d.ensureModelPresent(root, modelSpec, nullptr, stop.get_token()), CancellationError);

  // Idle time-out: the stalled body ends in a write failure and the partial file stays.
  fs::remove(root / "m.bin.part");
  // The idle limit of 300 ms is far below the total limit of 30 s, so it is the one that ends the
  // stalled transfer.
  const AssetDownloadError idle =
      failure([&] { downloader(std::nullopt, std::chrono::milliseconds(300)).ensureModelPresent(root, modelSpec); });
  EXPECT_EQ(idle.kind(), AssetDownloadError::Kind::fileWrite);
  EXPECT_TRUE(fs::exists(root / "m.bin.part"));
  server.releaseStalls();
}

TEST(DownloaderOnTheRealCore, DiarizationManifest) {
  testing::TempFolder folder;
  const std::string tmpl = folder.path().string();
  // Default options, with no scripted api, put the linked core behind this downloader.
  AssetDownloader d;
  EXPECT_FALSE(d.isModelPresent(tmpl, ModelSpec::diarization()));
  // One byte per file is enough for the model to count as present here.
  std::ofstream(fs::path(tmpl) / "segmentation.ort") << "x";
  std::ofstream(fs::path(tmpl) / "embedding.ort") << "x";
  EXPECT_TRUE(d.isModelPresent(tmpl, ModelSpec::diarization()));
  EXPECT_EQ(d.ensureModelPresent(tmpl, ModelSpec::diarization()), fs::path(tmpl));  // nothing missing
  EXPECT_FALSE(d.isModelPresent(tmpl, ModelSpec::g2p("en")));  // not offered: false, not a throw
}

}  // namespace
}  // namespace larkspur::voice
