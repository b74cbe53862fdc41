#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "testing/http_test_server.h"
#include "testing/model_store_test_support.h"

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
    for (const auto& set : testing::accurateSets())
      for (const auto& f : set.files) {
        HttpScript s;
        s.body = testing::fileContents().at(f.name);
        server.script("/" + set.remote_dir + f.name, s);
      }
  }
  void serve(const ModelSet& set, const std::string& name, std::string body, HttpScript s = {}) {
    s.body = std::move(body);
    server.script("/larkspur/" + set.dir + name, s);
  }
  std::string base() const { return server.url("/"); }
  ModelStore::Progress onProgress() {
    return [this](double f) { progress.push_back(f); };
  }
  // Downloads both Smaller sets; the error text, or none.
  std::optional<std::string> downloadSmall(std::stop_token stop = {}) {
    try {
      store->download({testing::smallSet(), testing::speakerSet()}, base(), onProgress(), stop);
      loop.runUntilIdle();
      return std::nullopt;
    } catch (const std::exception& e) {
      loop.runUntilIdle();
      return std::string(e.what());
    }
  }
  // Downloads `sets` with `stop`; the error text, or none. Any thread.
  std::optional<std::string> outcome(const std::vector<ModelSet>& sets, std::stop_token stop = {},
                                     ModelStore::Progress progress = {}) {
    try {
      store->download(sets, base(), std::move(progress), stop);
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  }
  std::size_t requestsFor(const std::string& target) {
    std::size_t n = 0;
    for (const auto& request : server.requests()) n += request.target == target;
    return n;
  }
  // Files left beside the models while receiving.
  std::size_t partials() {
    std::size_t n = 0;
    std::error_code ec;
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
  for (double f : r.progress) EXPECT_LE(f, 1.0);
  EXPECT_EQ(r.logged(), (std::vector<std::string>{"Downloading 5 speech model file(s), 0 MB", "Speech models ready"}));
  EXPECT_EQ(r.server.requests().front().header("User-Agent"), std::optional<std::string>("QuilletDesktop/test (macos)"));
  EXPECT_EQ(r.partials(), 0u);

  const auto requests = r.server.requests().size();
  r.progress.clear();
  EXPECT_EQ(r.downloadSmall(), std::nullopt);
  EXPECT_EQ(r.server.requests().size(), requests);
  EXPECT_TRUE(r.progress.empty());
  EXPECT_EQ(r.logged().size(), 2u);
}

// An error page longer than the file it stands for (5000 bytes for a 6-byte file) is still
// reported by its status, not as a file that failed its checksum.
TEST(ModelDownloadTest, AnHttpErrorKeepsEarlierFilesAndTheNextCallResumes) {
  for (const std::string& page : {std::string(), std::string(5000, 'p')}) {
    DownloadRig r;
    HttpScript missing;
    missing.status = 404;
    missing.body = page;
    r.server.script("/larkspur/small-streaming-en/v1/sub/tokenizer.bin", missing);
    EXPECT_EQ(r.downloadSmall(), std::optional<std::string>("The speech model download failed (HTTP 404)."))
        << page.size();
    EXPECT_EQ(ModelStore::fileSize(r.dir / "data/models/larkspur/small-streaming-en/v1/decoder.ort"), 2000);
    EXPECT_EQ(r.partials(), 0u);
    r.serve(testing::smallSet(), "sub/tokenizer.bin", "tokens");
    const auto before = r.server.requests().size();
    EXPECT_EQ(r.downloadSmall(), std::nullopt);
    const auto requests = r.server.requests();
    ASSERT_EQ(requests.size(), before + 3);
    EXPECT_EQ(requests[before].target, "/larkspur/small-streaming-en/v1/sub/tokenizer.bin");
  }
}

// A file in place with its catalogue size is read for its digest before it is taken: one
// with other content is fetched again, unless its set's current revision marker vouches for
// the set.
TEST(ModelDownloadTest, AFileInPlaceWithTheRightSizeButOtherContentIsFetchedAgain) {
  const fs::path accurate = "data/models/accurate/speaker-diarization/";
  struct Case {
    const char* what;
    std::string set;     // "small" or "accurate"
    std::optional<std::string> marker;  // the accurate speaker set's marker file
    bool fetched;
  };
  for (const Case& c : {Case{"Smaller set", "small", std::nullopt, true},
                        Case{"no marker", "accurate", std::nullopt, true},
                        Case{"another revision's marker", "accurate", std::string(40, 'b') + "\n", true},
                        Case{"current marker", "accurate", std::string(40, 'a') + "\n", false}}) {
    DownloadRig r;
    fs::path corrupt;
    std::string target;
    if (c.set == "small") {
      r.install(testing::smallSet(), r.dir / "data/models/larkspur");
      r.install(testing::speakerSet(), r.dir / "data/models/larkspur");
      corrupt = r.dir / "data/models/larkspur/small-streaming-en/v1/decoder.ort";
      target = "/larkspur/small-streaming-en/v1/decoder.ort";
      testing::writeFile(corrupt, std::string(2000, 'x'));
      EXPECT_EQ(r.downloadSmall(), std::nullopt) << c.what;
      EXPECT_EQ(r.downloadSmall(), std::nullopt) << c.what << ": once verified, nothing more to do";
    } else {
      testing::writeFile(r.dir / "data/models/accurate/parakeet-tdt-0.6b-v2/encoder.ort", testing::fileContents().at("encoder.ort"));
      corrupt = r.dir / accurate / "embedding.ort";
      target = "/diar/embedding.ort";
      testing::writeFile(corrupt, std::string(500, 'x'));
      if (c.marker) testing::writeFile(r.dir / accurate / ".accurate-revision", *c.marker);
      r.store->download(ParakeetVariant::v2().id, r.base(), {}, {});
    }
    EXPECT_EQ(r.requestsFor(target), c.fetched ? 1u : 0u) << c.what;
    EXPECT_EQ(r.server.requests().size(), c.fetched ? 1u : 0u) << c.what << ": only the corrupt file";
    const std::string name = corrupt.filename().string();
    EXPECT_EQ(testing::readFile(corrupt) == testing::fileContents().at(name), c.fetched) << c.what;
  }
}

TEST(ModelDownloadTest, TransfersThatDoNotMatchTheCatalogueLeaveNothing) {
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::size_t> cutAfter;
  };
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
  unknown.files[1].sha256.clear();
  try {
    r.store->download({unknown}, r.base(), {}, {});
    ADD_FAILURE();
  } catch (const StoreError& e) {
    EXPECT_EQ(e.kind(), StoreError::Kind::kNotDownloadable);
    EXPECT_EQ(std::string(e.what()), "This build of Quillet can't download the Smaller speech model.");
  }
  try {
    r.store->download("whisper", r.base(), {}, {});
    ADD_FAILURE();
  } catch (const LibraryError& e) {
    EXPECT_EQ(e.kind(), LibraryError::Kind::kUnknownModel);
  }
  EXPECT_TRUE(r.server.requests().empty());
  EXPECT_TRUE(r.logged().empty());
}

// A build without the catalogue's digests (none configured) has only sizes to go by: a
// complete set in place is taken as it is, and a missing or wrong-sized file is still
// refused before anything is fetched, since no download of it could be verified. The
// refusal names the model the file belongs to and says that nothing was downloaded.
TEST(ModelDownloadTest, WithoutDigestsFilesInPlaceAreTakenByTheirSize) {
  auto withoutDigests = [](auto set) {
    for (auto& f : set.files) f.sha256.clear();
    return set;
  };
  const std::vector<ModelSet> small{withoutDigests(testing::smallSet()), withoutDigests(testing::speakerSet())};
  std::vector<AccurateModelSet> accurate;
  for (const auto& set : testing::accurateSets()) accurate.push_back(withoutDigests(set));
  auto refused = [](const std::string& model) {
    return "This build of Quillet can't download the " + model + " speech model.";
  };
  struct Case {
    const char* what;
    bool accurate;
    std::string shortOne;  // a file written a byte short
    std::optional<std::string> outcome;
  };
  for (const Case& c : {Case{"Smaller, complete", false, "", std::nullopt},
                        Case{"Smaller, a recogniser file short", false, "decoder.ort", refused("Smaller")},
                        Case{"Smaller, a speaker file short", false, "embedding.ort", refused("Speaker identification")},
                        Case{"More Accurate, complete and unmarked", true, "", std::nullopt},
                        Case{"More Accurate, one short", true, "embedding.ort", refused("More Accurate")}}) {
    DownloadRig r;
    std::optional<std::string> outcome;
    try {
      if (c.accurate) {
        for (const auto& set : accurate)
          for (const auto& f : set.files) {
            std::string content = testing::fileContents().at(f.name);
            if (f.name == c.shortOne) content.pop_back();
            testing::writeFile(r.dir / "data/models/accurate" / set.folder / f.name, content);
          }
        r.store->downloadAccurate(accurate, r.base(), {}, {});
      } else {
        for (const auto& set : small) r.install(set, r.dir / "data/models/larkspur", c.shortOne);
        r.store->download(small, r.base(), {}, {});
      }
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, c.outcome) << c.what;
    EXPECT_TRUE(r.server.requests().empty()) << c.what;
    const bool installed = c.accurate ? r.store->speechOptions()[0].installed
                                      : r.store->isInstalled(small[0]) && r.store->isInstalled(small[1]);
    EXPECT_EQ(installed, !c.outcome) << c.what;
  }
}

// Temporary files that a transfer killed with its process left beside a model file (this
// version's names and the fixed name of earlier versions) are deleted when the file is
// fetched again; a temporary file still being written to, and other files, stay.
TEST(ModelDownloadTest, AbandonedTemporaryFilesAreSweptWhenTheFileIsFetched) {
  struct Leftover {
    std::string name;
    bool abandoned;  // silent for longer than a live transfer may be
    bool swept;
  };
  const std::vector<Leftover> leftovers{{".encoder.ort.quillet-download", true, true},
                                        {".encoder.ort.0123456789abcdef.quillet-download", true, true},
                                        {".encoder.ort.quillet-download", false, false},
                                        {".encoder.ort.0123456789abcdef.quillet-download", false, false},
                                        {".encoder.ort.copy.quillet-download", true, false},
                                        {"encoder.ort.quillet-download", true, false}};
  for (const auto& l : leftovers) {
    DownloadRig r;
    const fs::path path = r.dir / "data/models/larkspur/small-streaming-en/v1" / l.name;
    testing::writeFile(path, std::string(700, 'p'));
    if (l.abandoned) fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(2));
    EXPECT_EQ(r.outcome({testing::smallSet()}), std::nullopt) << l.name;
    EXPECT_EQ(fs::exists(path), !l.swept) << l.name << (l.abandoned ? " (abandoned)" : " (being written)");
  }
}

TEST(ModelDownloadTest, CancelStopsTheTransferAndTheNextCallStartsTheFileAgain) {
  DownloadRig r;
  HttpScript s;
  s.stallAfter = 100;
  r.serve(testing::smallSet(), "encoder.ort", testing::fileContents().at("encoder.ort"), s);
  std::stop_source stop;
  std::optional<std::string> outcome;
  std::thread worker([&] {
    try {
      r.store->download({testing::smallSet()}, r.base(), {}, stop.get_token());
    } catch (const std::exception& e) {
      outcome = e.what();
    }
  });
  while (r.server.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  stop.request_stop();
  worker.join();
  EXPECT_EQ(outcome, std::optional<std::string>("The speech model download was cancelled."));
  EXPECT_EQ(r.partials(), 0u);
  r.server.releaseStalls();
  EXPECT_EQ(r.downloadSmall(), std::nullopt);
  EXPECT_FALSE(r.server.requests().back().header("Range").has_value());
}

// The removal comes while the download has verified its first file and is about to put it
// in place. The download's caller never asked to stop (the engine's own download of the
// model): the removal cancels it, it places nothing, and the same task's next attempt (the
// engine falls back to the recogniser alone) downloads nothing either. A new task can.
TEST(ModelDownloadTest, RemovalDuringADownloadLeavesNothingBehind) {
  DownloadRig r;
  std::promise<void> verified;
  std::promise<void> removed;
  std::once_flag first;
  r.beforePlacing = [&](const fs::path&) {
    std::call_once(first, [&] {
      verified.set_value();
      removed.get_future().wait();
    });
  };
  std::stop_source task;  // never requested
  std::optional<std::string> outcome, retry;
  {
    std::jthread worker([&] {
      outcome = r.outcome({testing::smallSet(), testing::speakerSet()}, task.get_token());
      retry = r.outcome({testing::smallSet()}, task.get_token());
    });
    verified.get_future().wait();
    r.store->remove("small_streaming");
    removed.set_value();
  }
  const std::optional<std::string> cancelled("The speech model download was cancelled.");
  EXPECT_EQ(outcome, cancelled);
  EXPECT_EQ(retry, cancelled);
  EXPECT_FALSE(fs::exists(r.dir / "data/models/larkspur"));
  EXPECT_EQ(r.server.requests().size(), 1u);
  EXPECT_EQ(r.downloadSmall(), std::nullopt);
  EXPECT_TRUE(r.store->isInstalled(testing::smallSet()));
  EXPECT_EQ(r.partials(), 0u);
}

// Removing one model stops the transfers of its downloads at once, whoever started them,
// and leaves the other model's download alone.
TEST(ModelDownloadTest, RemovalCancelsTransfersOfThatModelOnly) {
  DownloadRig r;
  HttpScript s;
  s.stallAfter = 100;
  r.serve(testing::smallSet(), "encoder.ort", testing::fileContents().at("encoder.ort"), s);
  s.body = testing::fileContents().at("encoder.ort");
  r.server.script("/parakeet/encoder.ort", s);
  auto small = std::async(std::launch::async, [&] { return r.outcome({testing::smallSet()}); });
  auto accurate = std::async(std::launch::async, [&]() -> std::optional<std::string> {
    try {
      r.store->download(ParakeetVariant::v2().id, r.base(), {}, {});
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  });
  ASSERT_TRUE(r.server.waitForRequests(2));
  r.store->remove("small_streaming");
  const bool stopped = small.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  const bool accurateWaits = accurate.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
  r.server.releaseStalls();
  EXPECT_TRUE(stopped) << "the removal left the transfer stalled";
  EXPECT_TRUE(accurateWaits);
  EXPECT_EQ(small.get(), std::optional<std::string>("The speech model download was cancelled."));
  EXPECT_EQ(accurate.get(), std::nullopt);
  EXPECT_TRUE(r.store->speechOptions()[0].installed);
  EXPECT_FALSE(fs::exists(r.dir / "data/models/larkspur"));
}

// The page's download and the engine's of one set at once: the second joins each transfer
// the first runs (and hears at once where it stands) instead of fetching the file again
// beside it, and both end with the verified files.
TEST(ModelDownloadTest, TwoDownloadsOfOneSetAtOnceShareEachTransfer) {
  DownloadRig r;
  std::promise<void> verified;
  std::promise<void> joined;
  std::shared_future<void> go = joined.get_future().share();
  std::once_flag first;
  r.beforePlacing = [&](const fs::path&) {
    std::call_once(first, [&] {
      verified.set_value();
      go.wait();
    });
  };
  const std::vector<ModelSet> sets{testing::smallSet(), testing::speakerSet()};
  std::optional<std::string> page, engine;
  std::atomic<bool> heard{false};
  {
    std::jthread a([&] { page = r.outcome(sets); });
    verified.get_future().wait();
    std::jthread b([&] { engine = r.outcome(sets, {}, [&](double) { heard = true; }); });
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!heard && std::chrono::steady_clock::now() < giveUp) {
      r.loop.runUntilIdle();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    joined.set_value();
  }
  r.loop.runUntilIdle();
  EXPECT_TRUE(heard);
  EXPECT_EQ(page, std::nullopt);
  EXPECT_EQ(engine, std::nullopt);
  for (const auto& set : sets) {
    for (const auto& f : set.files) {
      EXPECT_EQ(r.requestsFor("/larkspur/" + set.dir + f.name), 1u) << f.name;
      EXPECT_EQ(testing::readFile(r.dir / "data/models/larkspur" / set.dir / f.name), testing::fileContents().at(f.name));
    }
  }
  EXPECT_EQ(r.partials(), 0u);
}

TEST(ModelDownloadTest, MoreAccurateWritesMarkersEvenWhenEverythingIsPresent) {
  DownloadRig r;
  r.store->download(ParakeetVariant::v2().id, r.base(), {}, {});
  const fs::path marker = r.dir / "data/models/accurate/speaker-diarization/.accurate-revision";
  EXPECT_EQ(testing::readFile(marker), std::string(40, 'a') + "\n");
  EXPECT_TRUE(r.store->speechOptions()[0].installed);
  fs::remove(marker);
  const auto requests = r.server.requests().size();
  r.store->download(ParakeetVariant::v2().id, r.base(), {}, {});
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_EQ(r.server.requests().size(), requests);
  EXPECT_EQ(r.removedFlags, (std::vector<bool>{false, false}));
}

}  // namespace
}  // namespace quillet
