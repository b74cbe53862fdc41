/*
 * Checks what the store reports about installed, built-in and downloadable models, and what it
 * deletes, using small files written under the rig's directory. Each test lays out files that
 * match or miss their catalogue sizes, then asks the store and compares its answers, the remaining
 * files and the log. The order of steps matters where built-in copies are involved, because the
 * store keeps its first answer about them.
 */
#include "quillet/speech/model_store.h"

#include <gtest/gtest.h>

#include "testing/model_store_test_support.h"

namespace quillet {
namespace {

using testing::StoreRig;
namespace fs = std::filesystem;

TEST(ModelStoreTest, OptionsListMoreAccurateFirstAndUnavailable) {
  StoreRig r;
  auto options = r.store->speechOptions();
  ASSERT_EQ(options.size(), 2u);
  EXPECT_EQ(options[0].id, ParakeetVariant::v2().id);
  EXPECT_EQ(options[0].label, "More Accurate");
  EXPECT_FALSE(options[0].available);
  EXPECT_TRUE(options[0].preferred);
  EXPECT_EQ(options[0].reason, std::optional<std::string>("Not available on Linux."));
  EXPECT_FALSE(options[0].installed);
  EXPECT_EQ(options[1].id, "small_streaming");
  EXPECT_EQ(options[1].detail, "Larkspur small");
  // The smaller option covers two sets: 5006 bytes for the three recogniser files and 2000 for the
  // two speaker files, 7006 together.
  EXPECT_EQ(options[1].bytes, 3000 + 2000 + 6 + 1500 + 500);
  EXPECT_TRUE(options[1].available);
  EXPECT_FALSE(options[1].installed);
  EXPECT_FALSE(options[1].built_in);

  // The recogniser set is installed once its files match; the speaker set needs its marker,
  // and an empty marker will do.
  for (const auto& s : testing::accurateSets())
    for (const auto& f : s.files) testing::writeFile(r.dir / "data/models/accurate" / s.folder / f.name, testing::fileContents().at(f.name));
  EXPECT_TRUE(r.store->isAccurateInstalled(testing::accurateSets()[0]));
  EXPECT_FALSE(r.store->isAccurateInstalled(testing::accurateSets()[1]));
  testing::writeFile(r.dir / "data/models/accurate/speaker-diarization/.accurate-revision", "");
  // The same store now reports the model as installed, since these files are looked up on each
  // call; being installed doesn't make it available.
  EXPECT_TRUE(r.store->speechOptions()[0].installed);
  EXPECT_FALSE(r.store->speechOptions()[0].available);
}

TEST(ModelStoreTest, DownloadedSetNeedsEveryFileAtItsSize) {
  StoreRig r;
  // The last argument names the one file that is left not matching its size, which is enough to
  // fail the whole set.
  r.install(testing::smallSet(), r.dir / "data/models/larkspur", "decoder.ort");
  EXPECT_FALSE(r.store->isInstalled(testing::smallSet()));
  r.install(testing::smallSet(), r.dir / "data/models/larkspur");
  EXPECT_TRUE(r.store->isInstalled(testing::smallSet()));
  EXPECT_EQ(r.store->folder(testing::smallSet()), r.dir / "data/models/larkspur/small-streaming-en/v1/");
  EXPECT_EQ(ModelStore::fileSize(r.dir / "missing"), -1);
}

TEST(ModelStoreTest, BuiltInCopyWinsAndItsAnswerIsKeptForTheRun) {
  StoreRig r(true);
  const fs::path bundle = r.dir / "bundle/SpeechModels/larkspur";
  r.install(testing::smallSet(), bundle);
  r.install(testing::smallSet(), r.dir / "data/models/larkspur");
  r.install(testing::speakerSet(), bundle, "embedding.ort");
  // This call is what fixes the answer at false; without it, the repaired copy below would be
  // found and the next check would fail.
  EXPECT_FALSE(r.store->isBundled(testing::speakerSet()));
  r.install(testing::speakerSet(), bundle);  // fixed, but the answer stays for this run
  EXPECT_FALSE(r.store->isBundled(testing::speakerSet()));
  EXPECT_FALSE(r.store->hasBundledModels());
  EXPECT_TRUE(r.store->isBundled(testing::smallSet()));
  EXPECT_EQ(r.store->folder(testing::smallSet()), bundle / "small-streaming-en/v1/");
  EXPECT_TRUE(r.store->speechOptions()[1].built_in);

  // The launch sweep deletes the downloaded copy of the built-in set, and the obsolete folder.
  testing::writeFile(r.dir / "data/models/larkspur/tiny-streaming-en/old.bin", std::string(1'999'999, 'x'));
  r.store->removeUnused();
  EXPECT_FALSE(fs::exists(r.dir / "data/models/larkspur/small-streaming-en/v1"));
  EXPECT_TRUE(fs::exists(bundle / "small-streaming-en/v1/encoder.ort"));
  // The obsolete folder is swept first. Its 1,999,999 bytes round down to 1 MB and the 5006 bytes
  // of the small set to 0. That set's folder path ends in a slash, so the logged name is its last
  // real component, v1. The speaker set isn't swept, as its kept answer says it isn't built in.
  EXPECT_EQ(r.logged(), (std::vector<std::string>{"Removed 1 MB of speech models nothing uses (tiny-streaming-en)",
                                                   "Removed 0 MB of speech models nothing uses (v1)"}));
}

TEST(ModelStoreTest, RemovalDeletesDownloadsOnly) {
  StoreRig r;
  r.install(testing::smallSet(), r.dir / "data/models/larkspur");
  r.install(testing::speakerSet(), r.dir / "data/models/larkspur");
  r.store->remove("small_streaming");
  // The root itself goes, taking both sets with it.
  EXPECT_FALSE(fs::exists(r.dir / "data/models/larkspur"));
  r.store->remove("small_streaming");  // nothing there: fine

  // One byte is far from the catalogue size: removal goes by the folder, not by whether the model
  // is complete.
  testing::writeFile(r.dir / "data/models/accurate/parakeet-tdt-0.6b-v2/encoder.ort", "x");
  r.store->remove(ParakeetVariant::v2().id);
  EXPECT_FALSE(fs::exists(r.dir / "data/models/accurate/parakeet-tdt-0.6b-v2"));
  // One entry only: the two removals of the smaller model above report nothing through this
  // callback.
  EXPECT_EQ(r.removedFlags, std::vector<bool>{true});

  try {
    r.store->remove("whisper");
    FAIL();
  } catch (const LibraryError& e) {
    EXPECT_EQ(e.kind(), LibraryError::Kind::kUnknownModel);
  }
}

// A build given no digests refuses every file it would have to fetch: it can only take a
// model whose files are already in place (or built in).
TEST(ModelStoreTest, CanDownloadOnlyWhatItCouldVerify) {
  // Takes its set by value and as auto, so one lambda serves both kinds of set and leaves the
  // caller's copy with its digests.
  auto withoutDigests = [](auto set) {
    for (auto& f : set.files) f.sha256.clear();
    return set;
  };
  struct Case {
    const char* what;
    bool digests;
    // With no value, nothing is written, unless the row is a built-in one.
    std::optional<std::string> inPlace;  // every file written but this one ("" for all)
    bool bundled;
    bool can;
  };
  const Case cases[] = {
      {"digests, nothing in place", true, std::nullopt, false, true},
      {"no digests, nothing in place", false, std::nullopt, false, false},
      {"no digests, all in place", false, "", false, true},
      {"no digests, one short", false, "decoder.ort", false, false},
      {"no digests, built in", false, std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    StoreRig r(c.bundled);
    ModelStoreConfig config = r.store->config();
    if (!c.digests) {
      for (auto& set : config.bundledSets) set = withoutDigests(set);
      for (auto& set : config.accurateSets) set = withoutDigests(set);
    }
    // The rig's store was built with the digests, so the changed configuration needs a new store,
    // which also starts with no kept answers about built-in sets.
    r.store = std::make_unique<ModelStore>(config);
    // Built-in rows write to the bundle and the others to the download root, so each row exercises
    // one source.
    const fs::path folder = r.dir / (c.bundled ? "bundle/SpeechModels/larkspur" : "data/models/larkspur");
    if (c.inPlace || c.bundled) {
      for (const auto& set : {testing::smallSet(), testing::speakerSet()}) r.install(set, folder, c.inPlace.value_or(""));
    }
    EXPECT_EQ(r.store->canDownload("small_streaming"), c.can) << c.what;
    // No row writes the more accurate model's files, so its answer matches the expected one only
    // where the smaller model has no files either. In the row with everything in place and no
    // digests, for example, the smaller model can be taken and this one can't.
    if (!c.inPlace && !c.bundled) {
      EXPECT_EQ(r.store->canDownload(ParakeetVariant::v2().id), c.can) << c.what;
    }
    // An unknown id is simply refused here, whereas remove throws for it.
    EXPECT_FALSE(r.store->canDownload("whisper")) << c.what;
  }
}

}  // namespace
}  // namespace quillet
