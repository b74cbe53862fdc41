/*
 * Tests the speech library against a scripted local HTTP server and a store in a test folder.
 * Download threads post to the rig's loop, which runs only when a test pumps it through waitFor,
 * so callbacks arrive on the test's own thread. Anything checked without a wait must therefore
 * have happened inside the call itself. The tests cover joined, refused and cancelled downloads,
 * then choosing and removing models.
 */
#include "quillet/speech/speech_library.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/http_test_server.h"
#include "testing/model_store_test_support.h"

namespace quillet {
namespace {

using platform::testing::HttpScript;
using platform::testing::HttpTestServer;
namespace fs = std::filesystem;

// Joins a store, a server and a library whose saved choice is the plain field saved, so tests can
// read what was written. Log lines are added under mu because the store may log from a download
// thread.
struct LibraryRig : testing::StoreRig {
  HttpTestServer server;
  std::optional<std::string> saved;
  std::unique_ptr<SpeechLibrary> library;

  LibraryRig() {
    // Files of both sets are served, since asking the store for its small model fetches all its
    // bundled sets.
    for (const auto& set : {testing::smallSet(), testing::speakerSet()})
      for (const auto& f : set.files) {
        HttpScript s;
        s.body = testing::fileContents().at(f.name);
        server.script("/larkspur/" + set.dir + f.name, s);
      }
    library = std::make_unique<SpeechLibrary>(
        *store, loop, SpeechLibrary::ChoiceStore{[this] { return saved; }, [this](const auto& v) { saved = v; }},
        [this](const std::string& line) {
          std::lock_guard g(mu);
          logs.push_back(line);
        });
  }
  // Destroying the library stops and joins its downloads, so it goes while the server, store and
  // loop still exist.
  ~LibraryRig() { library.reset(); }

  // Pumps the loop until done holds, sleeping 1 ms between rounds. With 5000 rounds, a condition
  // that is never met fails after five seconds or a little more.
  template <class F>
  void waitFor(F&& done) {
    for (int i = 0; i < 5000 && !done(); ++i) {
      loop.runUntilIdle();
      if (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(done());
  }
};

TEST(SpeechLibraryTest, ASecondRequestJoinsTheRunningDownload) {
  LibraryRig r;
  HttpScript slow;
  slow.body = testing::fileContents().at("encoder.ort");
  // The stall keeps the first download running while the second request arrives.
  slow.stallAfter = 10;
  r.server.script("/larkspur/small-streaming-en/v1/encoder.ort", slow);
  std::vector<std::string> order;
  std::vector<double> joinedProgress;
  r.library->download("small_streaming", r.server.url("/"), nullptr, [&](SpeechLibrary::Outcome o) {
    order.push_back(o ? describe(o) : "first ok");
  });
  // The loop has not been pumped yet, so no posted progress has been delivered and the joining
  // caller sees exactly the initial 0.
  r.library->download("small_streaming", r.server.url("/"), [&](double f) { joinedProgress.push_back(f); },
                      [&](SpeechLibrary::Outcome o) { order.push_back(o ? describe(o) : "second ok"); });
  EXPECT_EQ(joinedProgress, std::vector<double>{0.0});  // the current fraction, at once
  EXPECT_TRUE(r.library->isDownloading("small_streaming"));
  r.server.releaseStalls();
  r.waitFor([&] { return order.size() == 2; });
  EXPECT_EQ(order, (std::vector<std::string>{"first ok", "second ok"}));
  EXPECT_FALSE(r.library->isDownloading("small_streaming"));
  // Exact equality works because the store adds the same file sizes in the same order for done and
  // total, so the last fraction is 1.0 without rounding. It is posted before the outcome, while
  // the listener is still registered.
  EXPECT_EQ(joinedProgress.back(), 1.0);
  EXPECT_EQ(r.logged().front(), "Downloading the speech model small_streaming");
  EXPECT_TRUE(r.store->isInstalled(testing::smallSet()));

  // Installed now: success at once, nothing logged.
  const auto logs = r.logged().size();
  bool done = false;
  // The empty base does no harm here: an installed model is answered before any address is built.
  r.library->download("small_streaming", "", nullptr, [&](SpeechLibrary::Outcome o) { done = !o; });
  EXPECT_TRUE(done);
  EXPECT_EQ(r.logged().size(), logs);
}

TEST(SpeechLibraryTest, RefusalsComeAtOnce) {
  LibraryRig r;
  struct Case {
    std::string id;
    std::string text;
  };
  // The first id is not among the store's options, while the second is listed but marked
  // unavailable, so each takes a different refusal.
  for (const Case& c : {Case{"whisper", "Quillet doesn't offer that speech model here."},
                        Case{ParakeetVariant::v2().id, "That speech model doesn't run on this device."}}) {
    std::string got;
    r.library->download(c.id, "", nullptr, [&](SpeechLibrary::Outcome o) { got = describe(o); });
    EXPECT_EQ(got, c.text);
    EXPECT_FALSE(r.library->isDownloading(c.id));
  }
  EXPECT_THROW(r.library->choose(ParakeetVariant::v2().id), LibraryError);
  EXPECT_THROW(r.library->choose("whisper"), LibraryError);
  // These refusals return or throw before their methods reach a log call.
  EXPECT_TRUE(r.logged().empty());
}

// A build given no digests cannot verify a download: the page's request is refused at once
// with a text that says so (nothing was downloaded, so nothing failed a checksum), and the
// log does not claim a download began. A model already in place is still ready.
TEST(SpeechLibraryTest, AModelThisBuildCannotVerifyIsRefusedWithoutADownload) {
  LibraryRig r;
  ModelStoreConfig c = r.store->config();
  // Clearing the digests in a copy of the configuration leaves the rig's own store as it was.
  for (auto& set : c.bundledSets)
    for (auto& f : set.files) f.sha256.clear();
  ModelStore store(c);
  // Declared after the store it refers to, so it is destroyed first. The empty choice store is
  // allowed: the library tests each function before calling it.
  SpeechLibrary library(store, r.loop, {}, [&r](const std::string& line) {
    std::lock_guard g(r.mu);
    r.logs.push_back(line);
  });
  const std::string refused = "This build of Quillet can't download the Smaller speech model.";
  std::optional<std::string> got;
  library.download("small_streaming", r.server.url("/"), nullptr, [&](SpeechLibrary::Outcome o) { got = describe(o); });
  EXPECT_EQ(got, refused);
  EXPECT_FALSE(library.isDownloading("small_streaming"));
  EXPECT_EQ(r.logged(), std::vector<std::string>{"Speech model download small_streaming refused: " + refused});
  EXPECT_TRUE(r.server.requests().empty());

  for (const auto& set : c.bundledSets) r.install(set, c.root);
  // Reset so that the empty text below proves the completion ran with success; without a call, got
  // would hold no value. The installed check comes before the digest check, which is why this
  // request succeeds.
  got.reset();
  library.download("small_streaming", r.server.url("/"), nullptr, [&](SpeechLibrary::Outcome o) { got = describe(o); });
  EXPECT_EQ(got, "");
  EXPECT_TRUE(r.server.requests().empty());
}

TEST(SpeechLibraryTest, CancelEndsEveryWaiterWithOneLogLine) {
  LibraryRig r;
  HttpScript slow;
  slow.body = testing::fileContents().at("encoder.ort");
  // Without the stall the download could finish before the cancel reaches it.
  slow.stallAfter = 10;
  r.server.script("/larkspur/small-streaming-en/v1/encoder.ort", slow);
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i)
    r.library->download("small_streaming", r.server.url("/"), nullptr,
                        [&](SpeechLibrary::Outcome o) { got.push_back(describe(o)); });
  r.library->cancel("whisper");  // nothing running: nothing happens
  r.library->cancel("small_streaming");
  r.waitFor([&] { return got.size() == 2; });
  EXPECT_EQ(got[0], "The speech model download was cancelled.");
  EXPECT_EQ(got[1], got[0]);
  const auto logs = r.logged();
  // The line is logged once per download in finished, not once per waiter, so two waiters still
  // give a count of 1.
  EXPECT_EQ(std::count(logs.begin(), logs.end(),
                       "Speech model download small_streaming ended: The speech model download was cancelled."),
            1);
  // The bytes received so far went to a temporary name, so nothing may appear under the final one.
  EXPECT_FALSE(fs::exists(r.dir / "data/models/larkspur/small-streaming-en/v1/encoder.ort"));
}

TEST(SpeechLibraryTest, ChoiceSavingAndRemoval) {
  LibraryRig r;
  // Nothing installed: the Smaller model, to be downloaded first; an unavailable request is ignored.
  EXPECT_EQ(r.library->choice(std::nullopt), (SpeechLibrary::Choice{"small_streaming", false, true}));
  // The unavailable request falls through to the saved choice, which is still empty, so the answer
  // equals the one above.
  EXPECT_EQ(r.library->choice(ParakeetVariant::v2().id), (SpeechLibrary::Choice{"small_streaming", false, true}));
  r.library->choose("small_streaming");
  EXPECT_EQ(r.saved, std::optional<std::string>("small_streaming"));
  EXPECT_EQ(r.logged().back(), "Speech model chosen: small_streaming (not downloaded yet)");

  // Puts the files where the store's root expects them, so only the last flag of the choice
  // changes, from true to false.
  r.install(testing::smallSet(), r.dir / "data/models/larkspur");
  EXPECT_EQ(r.library->choice(std::nullopt), (SpeechLibrary::Choice{"small_streaming", false, false}));
  r.library->remove("small_streaming");
  // The saved id was the removed one, so it is cleared along with the files.
  EXPECT_EQ(r.saved, std::nullopt);
  EXPECT_EQ(r.logged().back(), "Removed the speech model small_streaming");
  EXPECT_THROW(r.library->remove("whisper"), LibraryError);
}

TEST(SpeechLibraryTest, BuiltInModelsAreNotRemoved) {
  LibraryRig r;
  r.make(true);  // a store that finds the bundle
  r.install(testing::smallSet(), r.dir / "bundle/SpeechModels/larkspur");
  SpeechLibrary library(*r.store, r.loop, {}, {});
  // A try block rather than EXPECT_THROW, because the kind of the error is checked too. The
  // refusal comes before the store is asked to remove anything, so the file must survive.
  try {
    library.remove("small_streaming");
    FAIL();
  } catch (const LibraryError& e) {
    EXPECT_EQ(e.kind(), LibraryError::Kind::kBuiltIn);
  }
  EXPECT_TRUE(fs::exists(r.dir / "bundle/SpeechModels/larkspur/small-streaming-en/v1/encoder.ort"));
}

}  // namespace
}  // namespace quillet
