// The sentence-embedding entry points over the generated model, whose vector of a text is
// its token counts divided by its token count, so every expected value is computed here.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bin-tokenizer/bin_tokenizer.h"
#include "larkspur-c-api/c_boundary.h"
#include "larkspur-c-api/larkspur-c-api.h"
#include "larkspur-embeddings/sentence_embedding_model.h"

namespace {

namespace fs = std::filesystem;

// The folder itself holds a model that loads, while subfolders such as wrong_inputs, bad_rank and
// not_finite each hold one that breaks a single rule.
const std::string kModels = std::string(QUILLET_TEST_MODELS_DIR) + "/sentence_embedding";

// The static local is built on first use and then shared, so the vocabulary is read once for the
// whole test program.
const larkspur::BinTokenizer& vocabulary() {
  static const larkspur::BinTokenizer tokenizer((kModels + "/tokenizer.bin").c_str(), "\xe2\x96\x81",
                                                larkspur::BinTokenizerEncoding::BytePair);
  return tokenizer;
}

// The id of "▁<word>" in the generated vocabulary.
int64_t id_of(const std::string& word) {
  // The marker stands before the first word too, because normalise() puts a space in front of the
  // text. A word therefore has the same id wherever it occurs.
  const std::string token = "\xe2\x96\x81" + word;
  for (size_t id = 0; id < vocabulary().tokens.size(); ++id) {
    if (vocabulary().tokens[id] == token) return int64_t(id);
  }
  // ADD_FAILURE records the failure and carries on, which an ASSERT_ macro cannot do in a function
  // that returns a value.
  ADD_FAILURE() << "no token for " << word;
  return -1;
}

// The model's vector length.
size_t vocabulary_size() { return vocabulary().tokens.size(); }

// An owned copy of one call's outcome; values stays empty when the call handed out no array.
struct Embedding {
  int32_t result = 0;
  std::vector<float> values;
};

// Copies the C array into a vector and frees it at once, so no test has to release anything, even
// after a failed EXPECT or an early return.
Embedding embed(int32_t handle, const char* text) {
  float* values = nullptr;
  uint64_t count = 0;
  Embedding out;
  out.result = larkspur_calculate_embedding(handle, text, &values, &count, nullptr);
  if (values != nullptr) out.values.assign(values, values + count);
  larkspur_free_embedding(values);
  return out;
}

// Word counts over the token count, as the generated model computes them.
std::vector<float> expected(const std::map<std::string, int>& counts) {
  // Words that are not named stay at 0, so comparing whole vectors also shows that no other token
  // was counted.
  std::vector<float> out(vocabulary_size(), 0.0f);
  int total = 0;
  for (const auto& [word, n] : counts) total += n;
  // With no twice and yes once the total is 3, which gives 2/3 and 1/3. The division is done in
  // float because the results are compared for exact equality.
  for (const auto& [word, n] : counts) out[size_t(id_of(word))] = float(n) / float(total);
  return out;
}

float similarity(int32_t handle, const std::vector<float>& a, const std::vector<float>& b) {
  // No cosine can be -7, so a call that returned 0 without writing its result would fail the
  // caller's check.
  float out = -7;
  EXPECT_EQ(larkspur_calculate_embedding_distance(handle, a.data(), b.data(), a.size(), &out), 0);
  return out;
}

class Embeddings : public ::testing::Test {
 protected:
  // Each test gets a model of its own. When the assertion fails, gtest skips the test body but
  // still runs TearDown, which then passes on the failed handle.
  void SetUp() override {
    handle_ = larkspur_create_embedding_model(kModels.c_str(), 0, nullptr);
    ASSERT_GE(handle_, 0);
  }
  void TearDown() override { larkspur_free_embedding_model(handle_); }
  int32_t handle_ = -1;
};

// Two codes are told apart here: -3 for an argument that is refused as such, and -1 for acceptable
// arguments whose model then fails to load or breaks the contract.
TEST(EmbeddingModelCreation, RefusesWhatItCannotLoadWithItsLogLine) {
  struct Case {
    const char* path;
    uint32_t arch;
    const char* variant;
    int32_t result;
    const char* line;
  };
  // The cases keep only c_str() pointers, so these strings must live until the loop has finished.
  const std::string missing = kModels + "/no-such-folder";
  const std::string wrong_inputs = kModels + "/wrong_inputs";
  const Case cases[] = {
      {nullptr, 0, nullptr, -3, "Invalid model_path: nullptr"},
      {kModels.c_str(), 1, nullptr, -3, "Unsupported embedding model architecture 1"},
      {kModels.c_str(), 0, "fp16",
       -3, "The \"fp16\" embedding model variant is no longer supported. Use \"q4\" (the default) or \"q8\"."},
      {kModels.c_str(), 0, "q5", -3, "Unsupported embedding model variant \"q5\""},
      {missing.c_str(), 0, "q4", -1, "Failed to create embedding model: cannot open the model"},
      {wrong_inputs.c_str(), 0, nullptr, -1, "unexpected input \"ids\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // Capturing anew for each case keeps a line logged by one case from satisfying the next. The
    // search is for a part of the output, so a path after the expected words does no harm.
    testing::internal::CaptureStderr();
    EXPECT_EQ(larkspur_create_embedding_model(c.path, c.arch, c.variant), c.result);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(c.line), std::string::npos);
  }
}

TEST(EmbeddingModelCreation, VariantsNameTheirModelFileAndCallsAreLoggedWhenAsked) {
  // A folder holding only the q4 file: q4 (also as the null default) loads, q8 does not.
  const fs::path folder = fs::path(testing::TempDir()) / "only-q4";
  fs::create_directories(folder);
  // The temporary folder may remain from an earlier run, and without overwrite_existing copy_file
  // would throw on the file already there.
  fs::copy_file(kModels + "/model_q4.ort", folder / "model_q4.ort", fs::copy_options::overwrite_existing);
  fs::copy_file(kModels + "/tokenizer.bin", folder / "tokenizer.bin", fs::copy_options::overwrite_existing);
  // The cast gives both elements the type const char*; a bare nullptr beside a string literal
  // would leave the list's type undeducible.
  for (const char* variant : {"q4", static_cast<const char*>(nullptr)}) {
    const int32_t handle = larkspur_create_embedding_model(folder.c_str(), 0, variant);
    EXPECT_GE(handle, 0);
    larkspur_free_embedding_model(handle);
  }
  // The variant is known but its file is absent from this folder, hence -1 and not the -3 of an
  // unknown variant.
  EXPECT_EQ(larkspur_create_embedding_model(folder.c_str(), 0, "q8"), -1);
  const int32_t q8 = larkspur_create_embedding_model(kModels.c_str(), 0, "q8");
  EXPECT_GE(q8, 0);

  larkspur::set_api_call_logging(true);
  testing::internal::CaptureStderr();
  embed(q8, "yes");
  larkspur_free_embedding_model(q8);
  const std::string lines = testing::internal::GetCapturedStderr();
  // Logging goes off before the checks, so that call lines do not run into the stderr of later
  // tests.
  larkspur::set_api_call_logging(false);
  EXPECT_NE(lines.find("larkspur_calculate_embedding(handle=" + std::to_string(q8) + ", sentence=3 bytes"),
            std::string::npos);
  EXPECT_NE(lines.find("larkspur_free_embedding_model(handle=" + std::to_string(q8) + ")"), std::string::npos);
}

TEST_F(Embeddings, VectorIsTheTokenCountsOverTheTokenCount) {
  const std::pair<const char*, std::map<std::string, int>> cases[] = {
      {"yes", {{"yes", 1}}},
      {"yes please", {{"yes", 1}, {"please", 1}}},
      {"  yes\t\n please  ", {{"yes", 1}, {"please", 1}}},  // white space runs count as one space
      {"no yes no", {{"no", 2}, {"yes", 1}}},
  };
  for (const auto& [text, counts] : cases) {
    SCOPED_TRACE(text);
    const Embedding e = embed(handle_, text);
    ASSERT_EQ(e.result, 0);
    // Vector equality covers the length as well as each value, without tolerance.
    EXPECT_EQ(e.values, expected(counts));
  }
}

// The text is "no" followed by four-byte " yes" groups, so normalise() cuts it at the space at
// byte 65534. That leaves 16,384 words, still far more than the 2,048 tokens kept, and the shares
// become 1/2048 and 2047/2048.
TEST_F(Embeddings, ALongSentenceIsCutToTheLongestInput) {
  // 1 MB of words: the first kMaxTokens tokens count, one "no" among them.
  std::string text = "no";
  while (text.size() < 1'000'000) text += " yes";
  const Embedding e = embed(handle_, text.c_str());
  ASSERT_EQ(e.result, 0);
  const float n = float(larkspur::SentenceEmbeddingModel::kMaxTokens);
  EXPECT_FLOAT_EQ(e.values[size_t(id_of("no"))], 1.0f / n);
  EXPECT_FLOAT_EQ(e.values[size_t(id_of("yes"))], (n - 1.0f) / n);
}

TEST_F(Embeddings, SimilarityIsTheCosineOfTheCounts) {
  const std::vector<float> yes = embed(handle_, "yes").values;
  const std::vector<float> four = embed(handle_, "yes please order pizza").values;
  const std::vector<float> pair = embed(handle_, "yes please").values;
  std::vector<float> negated = pair;
  for (float& v : negated) v = -v;
  const std::vector<float> zero(pair.size(), 0.0f);
  // The four words weigh 0.25 each, so the dot product is 0.25 and the norms are 0.5 and 1. All of
  // these are exact in binary, which is why no tolerance is needed.
  EXPECT_EQ(similarity(handle_, four, yes), 0.5f);  // 1 / (2 * 1), exact
  EXPECT_NEAR(similarity(handle_, pair, yes), 1.0 / std::sqrt(2.0), 1e-7);
  EXPECT_NEAR(similarity(handle_, pair, pair), 1.0, 1e-7);
  EXPECT_NEAR(similarity(handle_, pair, negated), -1.0, 1e-7);
  // A zero vector has no direction; the answer is defined as 0, not as the NaN that 0/0 would
  // give.
  EXPECT_EQ(similarity(handle_, pair, zero), 0.0f);
}

TEST_F(Embeddings, BadInputGetsItsCode) {
  // The outputs start as a junk pointer and 99, so the checks below can tell cleared from
  // untouched. The pointer is never dereferenced.
  float* values = reinterpret_cast<float*>(0x1);
  uint64_t count = 99;
  EXPECT_EQ(larkspur_calculate_embedding(handle_, nullptr, &values, &count, nullptr), -3);
  EXPECT_EQ(values, nullptr);  // out pointers are cleared before anything else
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(larkspur_calculate_embedding(handle_, "yes", nullptr, &count, nullptr), -3);
  EXPECT_EQ(larkspur_calculate_embedding(handle_, "yes", &values, nullptr, nullptr), -3);
  // White space alone normalises to an empty text, so it has no tokens, just like the empty
  // string.
  for (const char* empty : {"", " \t\n "}) EXPECT_EQ(embed(handle_, empty).result, -3);

  const float a[2] = {1, 0};
  const float nan[2] = {std::numeric_limits<float>::quiet_NaN(), 1};
  const float inf[2] = {std::numeric_limits<float>::infinity(), 1};
  float out = 0;
  EXPECT_EQ(larkspur_calculate_embedding_distance(handle_, a, a, 0, &out), -3);
  EXPECT_EQ(larkspur_calculate_embedding_distance(handle_, nullptr, a, 2, &out), -3);
  EXPECT_EQ(larkspur_calculate_embedding_distance(handle_, a, nullptr, 2, &out), -3);
  EXPECT_EQ(larkspur_calculate_embedding_distance(handle_, a, a, 2, nullptr), -3);
  // One bad value in either vector is enough for -3, where cosine_similarity itself would return
  // NaN.
  EXPECT_EQ(larkspur_calculate_embedding_distance(handle_, a, nan, 2, &out), -3);
  EXPECT_EQ(larkspur_calculate_embedding_distance(handle_, inf, a, 2, &out), -3);

  // One handle is negative and the other far above the fixture's. The other arguments are valid,
  // so only the handle can cause the -2.
  for (int32_t unknown : {-1, handle_ + 1000}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(embed(unknown, "yes").result, -2);
    EXPECT_EQ(larkspur_calculate_embedding_distance(unknown, a, a, 2, &out), -2);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Larkspur embedding model handle is invalid: handle " +
                                                          std::to_string(unknown)),
              std::string::npos);
  }
  larkspur_free_embedding_model(handle_ + 1000);  // unknown: nothing
  larkspur_free_embedding(nullptr);
}

// These models load, because check_contract() looks at names and input types but not at the
// output's shape or values. The fault shows only when embed() examines the result of a run.
TEST(EmbeddingModelFaults, OutputsThatBreakTheContractFailTheCall) {
  const std::pair<const char*, const char*> cases[] = {
      {"bad_rank", "has rank 3, not 2"},
      {"empty", "has shape [1, 0], not one row of values"},
      {"not_finite", "holds a value that is not finite"},
  };
  for (const auto& [folder, line] : cases) {
    SCOPED_TRACE(folder);
    const int32_t handle = larkspur_create_embedding_model((kModels + "/" + folder).c_str(), 0, nullptr);
    ASSERT_GE(handle, 0);
    testing::internal::CaptureStderr();
    float* values = nullptr;
    // Starting from 7 shows that a failing run also leaves the count at 0.
    uint64_t count = 7;
    EXPECT_EQ(larkspur_calculate_embedding(handle, "yes please", &values, &count, nullptr), -1);
    EXPECT_EQ(values, nullptr);
    EXPECT_EQ(count, 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("Failed to calculate embedding: the model's sentence_embedding ") + line),
              std::string::npos)
        << err;
    larkspur_free_embedding_model(handle);
  }
}

TEST(EmbeddingModelThreads, CallsRacingAFreeEndWithAResultOrAnUnknownHandle) {
  const int32_t handle = larkspur_create_embedding_model(kModels.c_str(), 0, nullptr);
  ASSERT_GE(handle, 0);
  // Threads count surprises here and the main thread checks the total once they have all been
  // joined.
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        const Embedding e = embed(handle, "yes please");
        if (e.result == 0) {
          float out = 0;
          const int32_t r = larkspur_calculate_embedding_distance(handle, e.values.data(), e.values.data(),
                                                                  e.values.size(), &out);
          // The free can fall between the two calls, so -2 is a proper answer here even though the
          // embedding has just succeeded. The vector is the thread's own copy and outlives the
          // model.
          if (r != 0 && r != -2) ++unexpected;
        } else if (e.result != -2) {
          ++unexpected;
        }
      }
    });
  }
  // Capture begins before the free, so the invalid-handle lines that follow it stay out of the
  // test log.
  testing::internal::CaptureStderr();
  // Nothing orders this against the threads: it may come before, during or after their calls, and
  // each order must pass.
  larkspur_free_embedding_model(handle);
  for (auto& t : threads) t.join();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(unexpected.load(), 0);
}

TEST(CosineSimilarity, MatchesTheDefinitionForOddLengths) {
  // The lengths cover both loops: 1 and 3 use only the tail, 5 is one block of four plus one, 768
  // is 192 blocks with no tail, and 771 leaves three over.
  for (uint64_t n : {1u, 3u, 5u, 768u, 771u}) {
    std::vector<float> a(n), b(n);
    double dot = 0, na = 0, nb = 0;
    for (uint64_t i = 0; i < n; ++i) {
      // The + 1 keeps the first value away from sin(0), which would make the vector of length 1
      // all zero.
      a[i] = float(std::sin(double(i) + 1));
      b[i] = float(std::cos(double(i) * 0.5));
      dot += double(a[i]) * b[i];
      na += double(a[i]) * a[i];
      nb += double(b[i]) * b[i];
    }
    EXPECT_NEAR(larkspur::cosine_similarity(a.data(), b.data(), n), dot / std::sqrt(na * nb), 1e-6) << n;
  }
}

}  // namespace
