/*
 * Runs model downloads against a local HTTP server with scripted replies, then checks the files on
 * disk, the requests the server saw, the progress values and the log. Each test builds its own
 * DownloadRig, whose constructor scripts replies for the test model sets; a test then replaces
 * single replies to get an error, a wrong body or a stall. The tests that interrupt a transfer run
 * it on a worker thread, wait until the server has seen a request, and only then cancel.
 */
#include <gtest/gtest.h>

#include <thread>

#include "model_store_test_support.h"
#include "testing/http_test_server.h"

namespace quillet {
namespace {

using platform::testing::HttpScript;
using platform::testing::HttpTestServer;
using testing::StoreRig;
namespace fs = std::filesystem;

struct DownloadRig : StoreRig {
  HttpTestServer server;
  std::vector<double> progress;

  DownloadRig() {
    for (const auto& set : {testing::smallSet(), testing::speakerSet()})
      for (const auto& f : set.files) serve(set, f.name, testing::fileContents().at(f.name));
    // These sets are served from their own remoteDir instead of /larkspur/ plus dir, so serve()
    // would script the wrong path for them.
    for (const auto& set : testing::accurateSets())
      for (const auto& f : set.files) {
        HttpScript s;
        s.body = testing::fileContents().at(f.name);
        server.script("/" + set.remoteDir + f.name, s);
      }
  }
  // Scripts the reply for one file of a set. `body` replaces whatever body `s` has, so `s` is for
  // the rest, such as where to cut or stall. A test may call it again for a path to change the
  // reply.
  void serve(const ModelSet& set, const std::string& name, std::string body, HttpScript s = {}) {
    s.body = std::move(body);
    server.script("/larkspur/" + set.dir + name, s);
  }
  std::string base() const { return server.url("/"); }
  ModelStore::Progress onProgress() {
    // Holds a pointer to the rig, which must therefore outlive the download that gets this
    // callback.
    return [this](double f) { progress.push_back(f); };
  }
  // Downloads both Smaller sets; the error text, or none.
  std::optional<std::string> downloadSmall(std::stop_token stop = {}) {
    try {
      store->download({testing::smallSet(), testing::speakerSet()}, base(), onProgress(), stop);
      loop.runUntilIdle();
      return std::nullopt;
    } catch (const std::exception& e) {
      // The loop is drained after a failure as after a success, so work posted to it has run
      // before the test looks at the results.
      loop.runUntilIdle();
      return std::string(e.what());
    }
  }
  // Files left beside the models while receiving.
  std::size_t partials() {
    std::size_t n = 0;
    std::error_code ec;
    // With the error_code forms a missing data folder counts as zero partial files instead of
    // throwing.
    for (fs::recursive_directory_iterator it(dir / "data", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename().string().find(".quillet-download") != std::string::npos) ++n;
    return n;
  }
};

TEST(ModelDownloadTest, DownloadsVerifiesAndThenHasNothingToDo) {
  DownloadRig r;
  EXPECT_EQ(r.downloadSmall(), std::nullopt);
  EXPECT_TRUE(r.store->isInstalled(testing::smallSet()));
  EXPECT_TRUE(r.store->isInstalled(testing::speakerSet()));
  EXPECT_EQ(testing::readFile(r.dir / "data/models/larkspur/small-streaming-en/v1/sub/tokenizer.bin"), "tokens");
  ASSERT_FALSE(r.progress.empty());
  EXPECT_EQ(r.progress.back(), 1.0);
  // The values are fractions of the whole download, not of one file, so a total that counted bytes
  // twice would show up here.
  for (double f : r.progress) EXPECT_LE(f, 1.0);
  EXPECT_EQ(r.logged(), (std::vector<std::string>{"Downloading 5 speech model file(s), 0 MB", "Speech models ready"}));
  EXPECT_EQ(r.server.requests().front().header("User-Agent"), std::optional<std::string>("QuilletDesktop/test (macos)"));
  EXPECT_EQ(r.partials(), 0u);

  // With both sets installed, a second call must add no request, no progress value and no log
  // line: the log stays at the two lines checked above.
  const auto requests = r.server.requests().size();
  r.progress.clear();
  EXPECT_EQ(r.downloadSmall(), std::nullopt);
  EXPECT_EQ(r.server.requests().size(), requests);
  EXPECT_TRUE(r.progress.empty());
  EXPECT_EQ(r.logged().size(), 2u);
}

TEST(ModelDownloadTest, AnHttpErrorKeepsEarlierFilesAndTheNextCallResumes) {
  DownloadRig r;
  HttpScript missing;
  missing.status = 404;
  r.server.script("/larkspur/small-streaming-en/v1/sub/tokenizer.bin", missing);
  EXPECT_EQ(r.downloadSmall(), std::optional<std::string>("The speech model download failed (HTTP 404)."));
  // decoder.ort comes before the tokenizer in the set, so it was already in place when the 404
  // ended the download.
  EXPECT_EQ(ModelStore::fileSize(r.dir / "data/models/larkspur/small-streaming-en/v1/decoder.ort"), 2000);
  EXPECT_EQ(r.partials(), 0u);
  r.serve(testing::smallSet(), "sub/tokenizer.bin", "tokens");
  const auto before = r.server.requests().size();
  EXPECT_EQ(r.downloadSmall(), std::nullopt);
  const auto requests = r.server.requests();
  // Of the five files encoder.ort and decoder.ort are kept, which leaves the tokenizer and the two
  // speaker files: three requests, the failed file first.
  ASSERT_EQ(requests.size(), before + 3);
  EXPECT_EQ(requests[before].target, "/larkspur/small-streaming-en/v1/sub/tokenizer.bin");
}

TEST(ModelDownloadTest, TransfersThatDoNotMatchTheCatalogueLeaveNothing) {
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::size_t> cutAfter;
  };
  // The first reply stops after 1000 of 3000 bytes, the second is one byte too long, and the third
  // has the right length but other bytes, so a check of the size alone would accept it.
  for (const Case& c : {Case{"truncated", std::string(3000, 'e'), 1000}, Case{"oversized", std::string(3001, 'e'), {}},
                        Case{"other content", std::string(3000, 'x'), {}}}) {
    DownloadRig r;
    HttpScript s;
    s.cutAfter = c.cutAfter;
    r.serve(testing::smallSet(), "encoder.ort", c.body, s);
    EXPECT_EQ(r.downloadSmall(), std::optional<std::string>("A downloaded speech model file (encoder.ort) didn't match its checksum."))
        << c.what;
    EXPECT_FALSE(fs::exists(r.dir / "data/models/larkspur/small-streaming-en/v1/encoder.ort")) << c.what;
    EXPECT_EQ(r.partials(), 0u) << c.what;
  }
}

TEST(ModelDownloadTest, BadBasesAndUnknownDigestsFailBeforeAnyRequest) {
  DownloadRig r;
  // In turn: nothing at all, no scheme, a scheme other than HTTP, plain http to an outside host, a
  // user name in the address, and no host.
  for (const std::string base : {"", "no-scheme/models", "ftp://127.0.0.1/", "http://example.com/", "https://user@host.test/",
                                 "https:///path"}) {
    try {
      r.store->download({testing::smallSet()}, base, {}, {});
      ADD_FAILURE() << base;
    } catch (const StoreError& e) {
      EXPECT_EQ(std::string(e.what()), "The speech models' address isn't valid.") << base;
    }
  }
  ModelSet unknown = testing::smallSet();
  // Without a digest there is nothing to check the file against, so the set is refused with the
  // file's name in the message.
  unknown.files[1].sha256.clear();
  try {
    r.store->download({unknown}, r.base(), {}, {});
    ADD_FAILURE();
  } catch (const StoreError& e) {
    EXPECT_EQ(e.kind(), StoreError::Kind::kMismatch);
    EXPECT_NE(std::string(e.what()).find("decoder.ort"), std::string::npos);
  }
  try {
    r.store->download("whisper", r.base(), {}, {});
    ADD_FAILURE();
  } catch (const LibraryError& e) {
    EXPECT_EQ(e.kind(), LibraryError::Kind::kUnknownModel);
  }
  // Checked last so that it covers the bad addresses, the empty digest and the unknown id
  // together: each must fail before the server or the log sees anything.
  EXPECT_TRUE(r.server.requests().empty());
  EXPECT_TRUE(r.logged().empty());
}

TEST(ModelDownloadTest, CancelStopsTheTransferAndTheNextCallStartsTheFileAgain) {
  DownloadRig r;
  HttpScript s;
  // Holds the reply after 100 bytes, so the transfer is still open when the cancel comes.
  s.stallAfter = 100;
  r.serve(testing::smallSet(), "encoder.ort", testing::fileContents().at("encoder.ort"), s);
  std::stop_source stop;
  // Written by the worker and read only after join(), so it needs no lock.
  std::optional<std::string> outcome;
  std::thread worker([&] {
    try {
      r.store->download({testing::smallSet()}, r.base(), {}, stop.get_token());
    } catch (const std::exception& e) {
      outcome = e.what();
    }
  });
  while (r.server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The wait above makes sure the cancel meets a running transfer and not a download that hasn't
  // begun.
  stop.request_stop();
  worker.join();
  EXPECT_EQ(outcome, std::optional<std::string>("The speech model download was cancelled."));
  EXPECT_EQ(r.partials(), 0u);
  // The script for encoder.ort still has its stall, so it is released before the next download
  // asks for that file.
  r.server.releaseStalls();
  EXPECT_EQ(r.downloadSmall(), std::nullopt);
  EXPECT_FALSE(r.server.requests().back().header("Range").has_value());
}

// A removal used to race a download that finished verifying just after it: the download
// could still put its file in place. Removal now cancels, and placing checks the cancel
// under the lock that removal holds.
TEST(ModelDownloadTest, RemovalDuringADownloadLeavesNothingBehind) {
  DownloadRig r;
  HttpScript s;
  // One byte short of the 3000-byte file: the transfer is as near to verification as it can be
  // while still held.
  s.stallAfter = 2999;
  r.serve(testing::smallSet(), "encoder.ort", testing::fileContents().at("encoder.ort"), s);
  std::stop_source stop;
  std::thread worker([&] {
    try {
      r.store->download({testing::smallSet(), testing::speakerSet()}, r.base(), {}, stop.get_token());
    } catch (const std::exception&) {
    }
  });
  while (r.server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  stop.request_stop();
  r.store->remove("small_streaming");
  // The held byte is let go only after remove() has returned, the moment when a late placement
  // would bring the file back.
  r.server.releaseStalls();
  worker.join();
  EXPECT_FALSE(fs::exists(r.dir / "data/models/larkspur"));
}

TEST(ModelDownloadTest, MoreAccurateWritesMarkersEvenWhenEverythingIsPresent) {
  DownloadRig r;
  r.store->download(ParakeetVariant::v2().id, r.base(), {}, {});
  const fs::path marker = r.dir / "data/models/accurate/speaker-diarization/.accurate-revision";
  EXPECT_EQ(testing::readFile(marker), std::string(40, 'a') + "\n");
  EXPECT_TRUE(r.store->speechOptions()[0].installed);
  // Only the marker goes; the model files stay, so the second download has to write it again
  // without a request.
  fs::remove(marker);
  const auto requests = r.server.requests().size();
  r.store->download(ParakeetVariant::v2().id, r.base(), {}, {});
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(r.server.requests().size(), requests);
  EXPECT_EQ(r.removedFlags, (std::vector<bool>{false, false}));
}

}  // namespace
}  // namespace quillet
