// Phrase matching: by whole words without a model, and by the generated embedding model,
// whose vector of a text is its word counts, so every score below is computed by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <sstream>

#include "larkspur/voice/embedding_model.h"
#include "larkspur/voice/phrase_matcher.h"
#include "testing/fake_http_client.h"
#include "testing/temp_folder.h"

namespace larkspur::voice {
namespace {

namespace fs = std::filesystem;

const std::string kModels = std::string(QUILLET_TEST_MODELS_DIR) + "/sentence_embedding";

std::vector<PhraseOption> yesNo() { return {{"yes", {"yes", "yeah"}}, {"no", {"no"}}}; }

TEST(PhraseMatcherWithoutModel, MatchesWholeWordsInOptionOrder) {
  const PhraseMatcher matcher;
  const std::vector<PhraseOption> options = yesNo();
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Yes please", "yes"},
      {"YEAH!", "yes"},
      {"well, no.", "no"},
      {"yes and no", "yes"},  // the earlier option wins
      {"no or yes", "yes"},   // options are tried in order, not positions in the text
      {"yesterday", std::nullopt},
      {"I know", std::nullopt},  // "no" inside "know" is not the word no
      {"nobody", std::nullopt},
      {"yes2", std::nullopt},  // digits belong to the word
      {"", std::nullopt},
  };
  for (const auto& [text, key] : cases) {
    EXPECT_EQ(matcher.bestMatch(text, options, 2.0f), key) << text;  // the threshold is not used
  }
  EXPECT_EQ(matcher.bestMatch("yes", std::vector<PhraseOption>{}, 0.0f), std::nullopt);
  // Phrases of several words, empty phrases and letters beyond ASCII.
  const std::vector<PhraseOption> more = {{"empty", {""}}, {"right", {"That's Right"}}, {"cafe", {"Café"}}};
  EXPECT_EQ(matcher.bestMatch("yes that's right", more, 0.5f), "right");
  EXPECT_EQ(matcher.bestMatch("un CAFÉ noir", more, 0.5f), "cafe");
  EXPECT_EQ(matcher.bestMatch("cafés", more, 0.5f), std::nullopt);
  EXPECT_EQ(matcher.bestMatch("order pizza now", std::vector<std::string>{"order tea", "order pizza"}, 0.9f),
            "order pizza");
}

// The real core's table, with its embedding calls counted.
std::atomic<int> g_embeddings{0};
int32_t countedEmbedding(int32_t handle, const char* sentence, float** out, uint64_t* count, void* name) {
  ++g_embeddings;
  return linkedCoreFunctions().calculateEmbedding(handle, sentence, out, count, name);
}
std::shared_ptr<const LarkspurAPI> countingApi() {
  CoreFunctions f = linkedCoreFunctions();
  f.calculateEmbedding = countedEmbedding;
  return std::make_shared<LarkspurAPI>(f);
}

class PhraseMatcherWithModel : public ::testing::Test {
 protected:
  void SetUp() override { g_embeddings = 0; }
  std::shared_ptr<EmbeddingModel> model_ =
      std::make_shared<EmbeddingModel>(kModels, EmbeddingModelArch::gemma300m, "q4", countingApi());
  PhraseMatcher matcher_{model_};
};

TEST_F(PhraseMatcherWithModel, ScoresPickTheBestAndEqualScoresTheEarlierOption) {
  // "yes no" scores 1/sqrt(2) against both "yes" and "no".
  EXPECT_EQ(matcher_.bestMatch("yes no", yesNo(), 0.7f), "yes");
  const std::vector<PhraseOption> reversed = {{"no", {"no"}}, {"yes", {"yes"}}};
  EXPECT_EQ(matcher_.bestMatch("yes no", reversed, 0.7f), "no");
  // "no no yes" scores 2/sqrt(5) against "no", 1/sqrt(5) against "yes".
  EXPECT_EQ(matcher_.bestMatch("no no yes", yesNo(), 0.5f), "no");
  // A text sharing no token with any phrase scores 0.
  EXPECT_EQ(matcher_.bestMatch("maybe", yesNo(), 0.1f), std::nullopt);
}

TEST_F(PhraseMatcherWithModel, AScoreEqualToTheThresholdMatches) {
  // Four distinct words against one: 0.25 / (0.5 * 1) = 0.5 exactly.
  const std::vector<std::string> phrases = {"pizza"};
  EXPECT_EQ(matcher_.bestMatch("yes please order pizza", phrases, 0.5f), "pizza");
  EXPECT_EQ(matcher_.bestMatch("yes please order pizza", phrases, std::nextafter(0.5f, 1.0f)), std::nullopt);
}

TEST_F(PhraseMatcherWithModel, EachDistinctPhraseIsEmbeddedOnce) {
  const std::vector<PhraseOption> options = {{"a", {"yes", "sure", ""}}, {"b", {"sure", "okay"}}};
  matcher_.bestMatch("sure", options, 0.5f);
  EXPECT_EQ(g_embeddings.load(), 4);  // the text, then yes, sure and okay; the empty phrase is skipped
  matcher_.bestMatch("okay", options, 0.5f);
  EXPECT_EQ(g_embeddings.load(), 5);  // only the new text
  // Nothing to match: no embedding at all.
  EXPECT_EQ(matcher_.bestMatch("", options, 0.5f), std::nullopt);
  EXPECT_EQ(matcher_.bestMatch("sure", std::vector<PhraseOption>{}, 0.5f), std::nullopt);
  EXPECT_EQ(g_embeddings.load(), 5);
}

TEST_F(PhraseMatcherWithModel, AClosedModelMatchesNothingAndFailsWithInvalidHandle) {
  model_->close();
  model_->close();  // twice: nothing more
  EXPECT_EQ(model_->handle(), -1);
  EXPECT_EQ(matcher_.bestMatch("yes", yesNo(), 0.0f), std::nullopt);
  try {
    model_->calculateEmbedding("yes");
    FAIL();
  } catch (const LarkspurError& e) {
    EXPECT_EQ(e.kind(), LarkspurError::Kind::invalidHandle);
  }
  EXPECT_THROW(model_->distance({1, 0}, {1, 0}), LarkspurError);
}

TEST(EmbeddingModel, DistanceIsTheCosineAndRefusesUnequalOrEmptyVectors) {
  EmbeddingModel model(kModels, EmbeddingModelArch::gemma300m, "q8");
  const std::vector<float> v = model.calculateEmbedding("yes please");
  std::vector<float> negated = v;
  for (float& x : negated) x = -x;
  EXPECT_NEAR(model.distance(v, v), 1.0f, 1e-6);
  EXPECT_NEAR(model.distance(v, negated), -1.0f, 1e-6);
  const std::pair<std::vector<float>, std::vector<float>> refused[] = {{{}, {}}, {{1}, {1, 2}}};
  for (const auto& [a, b] : refused) {
    try {
      model.distance(a, b);
      FAIL();
    } catch (const LarkspurError& e) {
      EXPECT_EQ(e.message(), "Embedding sizes differ: " + std::to_string(a.size()) + " vs " + std::to_string(b.size()));
      EXPECT_EQ(e.errorCode(), -3);
    }
  }
  // A sentence of megabytes gives an ordinary vector: its first tokens, averaged.
  std::string text;
  while (text.size() < 2'000'000) text += "okay ";
  const std::vector<float> big = model.calculateEmbedding(text);
  ASSERT_EQ(big.size(), v.size());
  double sum = 0;
  for (float x : big) sum += x;
  EXPECT_NEAR(sum, 1.0, 1e-5);
}

TEST(EmbeddingModel, ArchitecturesAndCreationFailures) {
  EXPECT_EQ(embeddingModelArchFromRaw(0), EmbeddingModelArch::gemma300m);
  EXPECT_EQ(embeddingModelArchFromRaw(1), std::nullopt);
  try {
    EmbeddingModel model(kModels, EmbeddingModelArch::gemma300m, "fp32");
    FAIL();
  } catch (const LarkspurError& e) {
    EXPECT_EQ(e.message(), "Failed to create embedding model: Invalid argument");
    EXPECT_EQ(e.errorCode(), -3);
  }
}

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(EmbeddingModel, LoadDownloadsIntoTheGivenFolderItselfAndCreatesIt) {
  testing::TempFolder temp;
  const fs::path folder = temp.path() / "not" / "yet";
  auto client = std::make_shared<quillet::platform::testing::FakeHttpClient>();
  const std::string base = "https://models.larkspur.invalid/model/embeddinggemma-300m/";
  client->reply(base + "model_q4.ort", {.body = bytesOf(kModels + "/model_q4.ort")});
  client->reply(base + "tokenizer.bin", {.body = bytesOf(kModels + "/tokenizer.bin")});
  AssetDownloader::Options options;
  options.client = client;
  const AssetDownloader downloader(options);
  std::vector<std::string> files;
  auto model = EmbeddingModel::load("embeddinggemma-300m", EmbeddingModelArch::gemma300m, "q4", folder, downloader,
                                    [&](const DownloadProgress& p) { files.push_back(p.relativePath); });
  EXPECT_TRUE(fs::exists(folder / "model_q4.ort"));
  EXPECT_TRUE(fs::exists(folder / "tokenizer.bin"));
  EXPECT_FALSE(fs::exists(folder / ModelCache::key(ModelSpec::embedding("embeddinggemma-300m", "q4"))));
  EXPECT_FALSE(files.empty());
  EXPECT_EQ(model->calculateEmbedding("yes").size(), model->calculateEmbedding("no").size());
}

}  // namespace
}  // namespace larkspur::voice
