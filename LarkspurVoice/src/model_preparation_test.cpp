// Loading and preparing models through the downloader, with the scripted core's manifests
// served by the loopback HTTP test server.
#include <gtest/gtest.h>

#include "file_digest.h"
#include "larkspur/voice/model_preparation.h"
#include "larkspur/voice/transcriber.h"
#include "testing/fake_core.h"
#include "testing/http_test_server.h"
#include "testing/model_cache_home.h"
#include "testing/temp_folder.h"

namespace larkspur::voice {
namespace {

namespace fs = std::filesystem;
using quillet::platform::testing::HttpTestServer;
using testing::FakeCore;

// Only the value is trimmed and compared without regard to case. The name must match exactly, and
// a line break is not trimmed.
TEST(IdentifiesSpeakers, LastOptionDecides) {
  using O = std::vector<TranscriberOption>;
  EXPECT_FALSE(identifiesSpeakers(std::nullopt));
  EXPECT_FALSE(identifiesSpeakers(O{}));
  EXPECT_TRUE(identifiesSpeakers(O{{"identify_speakers", "  TRUE\t"}}));
  EXPECT_TRUE(identifiesSpeakers(O{{"identify_speakers", "1"}}));
  EXPECT_FALSE(identifiesSpeakers(O{{"identify_speakers", "yes"}}));
  EXPECT_FALSE(identifiesSpeakers(O{{"identify_speakers", "true\n"}}));
  EXPECT_FALSE(identifiesSpeakers(O{{"identify_speakers", "1"}, {"identify_speakers", "false"}}));
  EXPECT_FALSE(identifiesSpeakers(O{{"Identify_Speakers", "true"}}));
}

// Each test gets its own server, core and folders. The core's manifests point at files on the
// server, so a load runs the whole way from manifest to download to the recorded load call.
class Preparation : public ::testing::Test {
 protected:
  void SetUp() override {
    server.script("/stt.bin", {.body = "speech"});
    server.script("/seg.ort", {.body = "segmentation"});
    server.script("/emb.ort", {.body = "embedding"});
    core.manifests["stt"] = {0, manifest({{"model/stt.bin", "/stt.bin"}})};
    core.manifests["diarization"] = {0, manifest({{"segmentation.ort", "/seg.ort"}, {"embedding.ort", "/emb.ort"}})};
  }
  // Builds the JSON by hand, with a comma before each file except the first. Names and addresses
  // go in unescaped, so they must not contain quotes or backslashes.
  std::string manifest(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string out = R"({"groups":[{"base_url":"x","files":[)";
    for (size_t i = 0; i < files.size(); ++i)
      out += std::string(i ? "," : "") + R"({"name":")" + files[i].first + R"(","url":")" + server.url(files[i].second) + R"("})";
    return out + "]}]}";
  }
  AssetDownloader downloader() {
    AssetDownloader::Options o;
    // The downloader gets its manifests from the same core that records the loads.
    o.api = core.api();
    return AssetDownloader(o);
  }
  // Without a folder the model goes to the default cache; with one, that folder is used directly.
  std::shared_ptr<Transcriber> load(std::optional<std::vector<TranscriberOption>> options,
                                    std::optional<std::string> folder = std::nullopt) {
    auto d = downloader();
    TranscriberLoadRequest r;
    r.language = "en";
    r.modelArch = ModelArch::smallStreaming;
    r.cacheDirectory = folder;
    r.options = std::move(options);
    return Transcriber::load(r, d, {}, nullptr, core.api());
  }
  fs::path defaultRoot() const { return cacheHome.modelRoot(); }

  FakeCore core;
  HttpTestServer server;
  testing::TempFolder folder;
  // Initialised from the folder above, so it has to be declared after it.
  const fs::path base = folder.path();
  testing::ModelCacheHome cacheHome;
};

TEST_F(Preparation, LoadFetchesTheSpeechModelIntoItsCacheFolder) {
  auto t = load(std::nullopt);
  // The key is made of the kind, the language and the raw value of the architecture, here 4.
  const fs::path folder = defaultRoot() / "stt-en-4";
  EXPECT_EQ(t->modelPath(), folder.string());
  EXPECT_EQ(core.loadPath, folder.string());
  EXPECT_TRUE(core.loadOptionsNull);
  EXPECT_EQ(core.loadVersion, 30000);
  EXPECT_TRUE(fs::exists(folder / "model/stt.bin"));
  // Without speaker labels the diarization models are not fetched.
  EXPECT_FALSE(fs::exists(defaultRoot() / "diarization-community1"));
  // An empty list must reach the core the same way as no list.
  load(std::vector<TranscriberOption>{});
  EXPECT_TRUE(core.loadOptionsNull);
}

TEST_F(Preparation, SpeakerLabelsFetchTheDiarizationModelsIntoTheDefaultCache) {
  // Neither folder exists yet, so loading has to create the parent as well.
  const std::string own = (base / "own" / "model").string();
  load(std::vector<TranscriberOption>{{"identify_speakers", "  TRUE\t"}}, own);
  EXPECT_TRUE(fs::exists(fs::path(own) / "model/stt.bin"));  // the folder itself, created with its parents
  const fs::path diarization = defaultRoot() / "diarization-community1";
  EXPECT_TRUE(fs::exists(diarization / "segmentation.ort"));
  // The caller's value is passed on as written, blanks included; trimming serves only the
  // decision. The folder is added at the end.
  EXPECT_EQ(core.loadOptions, (std::vector<std::pair<std::string, std::string>>{
                                  {"identify_speakers", "  TRUE\t"}, {"diarization_model_dir", diarization.string()}}));

  // Both models are on disk by now, so the count must not move during the two loads below.
  const size_t requests = server.requestCount();
  load(std::vector<TranscriberOption>{{"identify_speakers", "1"}, {"diarization_model_dir", "/mine"}}, own);
  EXPECT_EQ(core.loadOptions, (std::vector<std::pair<std::string, std::string>>{{"identify_speakers", "1"},
                                                                                {"diarization_model_dir", "/mine"}}));
  // "yes" does not switch labels on, so the single option goes through without a folder added.
  load(std::vector<TranscriberOption>{{"identify_speakers", "yes"}}, own);
  EXPECT_EQ(core.loadOptions.size(), 1u);
  EXPECT_EQ(server.requestCount(), requests);  // everything was present
}

TEST_F(Preparation, LoaderFailureAndDownloadFailure) {
  // A negative result from the core is a failure, and it comes after the download has finished.
  core.loadResult = -1;
  try {
    load(std::nullopt);
    FAIL();
  } catch (const LarkspurError& e) {
    EXPECT_EQ(e.message(), "Failed to load transcriber: Unknown error");
  }
  EXPECT_TRUE(fs::exists(defaultRoot() / "stt-en-4/model/stt.bin"));  // fetched files stay
  core.loadResult = 1;
  // The new manifest names a file that is not in the folder and that the server has no script for,
  // so the download fails.
  core.manifests["stt"] = {0, manifest({{"other.bin", "/missing.bin"}})};
  const int loads = core.loads;
  EXPECT_THROW(load(std::nullopt), AssetDownloadError);
  // An unchanged count shows that the core was not asked to load an incomplete model.
  EXPECT_EQ(core.loads, loads);
}

TEST_F(Preparation, PrepareModels) {
  auto d = downloader();
  EXPECT_TRUE(Larkspur::prepareModels({}, base / "R", d).empty());
  // With no models, not even the root folder is created.
  EXPECT_FALSE(fs::exists(base / "R"));

  const ModelSpec stt = ModelSpec::stt("en");
  // The speech model is listed twice, yet the result has two entries, not three.
  const auto folders = Larkspur::prepareModels({stt, ModelSpec::diarization(), stt}, base / "R", d);
  ASSERT_EQ(folders.size(), 2u);
  // No architecture was given, so the key ends in "default".
  EXPECT_EQ(folders.at(stt), base / "R" / "stt-en-default");
  EXPECT_EQ(folders.at(ModelSpec::diarization()), base / "R" / "diarization-community1");
  EXPECT_TRUE(fs::exists(base / "R" / "diarization-community1" / "embedding.ort"));

  // Only the middle model of the three is made to fail.
  core.manifests["embedding"] = {0, manifest({{"e.bin", "/missing.bin"}})};
  EXPECT_THROW(Larkspur::prepareModels({ModelSpec::stt("de"), ModelSpec::embedding("m"), ModelSpec::stt("fr")},
                                       base / "S", d),
               AssetDownloadError);
  EXPECT_TRUE(fs::exists(base / "S" / "stt-de-default" / "model/stt.bin"));
  // The folder is missing altogether, because each one is created only when its turn comes.
  EXPECT_FALSE(fs::exists(base / "S" / "stt-fr-default"));
}

}  // namespace
}  // namespace larkspur::voice
