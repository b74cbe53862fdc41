#include "transcriber/word_alignment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "larkspur-streaming-model/larkspur_streaming_model.h"
#include "larkspur-streaming-model/streaming_test_support.h"

namespace larkspur {
namespace {

using testing_support::feed;
using testing_support::load_streaming;
using testing_support::streaming_set;

using Path = std::vector<std::pair<int, int>>;

Path path_of(const std::vector<float>& cost, int rows, int columns) {
  std::vector<int> r, c;
  dtw(cost, rows, columns, r, c);
  Path path;
  for (size_t i = 0; i < r.size(); ++i) path.emplace_back(r[i], c[i]);
  return path;
}

TEST(Dtw, PathsRunFromTheFirstCellToTheLastPreferringTheDiagonal) {
  EXPECT_EQ(path_of({3}, 1, 1), (Path{{0, 0}}));
  EXPECT_EQ(path_of({1, 2, 3}, 3, 1), (Path{{0, 0}, {1, 0}, {2, 0}}));
  EXPECT_EQ(path_of({1, 2, 3}, 1, 3), (Path{{0, 0}, {0, 1}, {0, 2}}));
  EXPECT_EQ(path_of({0, 5, 5, 0}, 2, 2), (Path{{0, 0}, {1, 1}}));
  EXPECT_EQ(path_of({0, 0, 0, 0}, 2, 2), (Path{{0, 0}, {1, 1}}));
  // NaN costs still give a walk inside the matrix that ends at the first cell.
  const float nan = std::nanf("");
  const Path odd = path_of({nan, nan, nan, nan, nan, nan}, 2, 3);
  ASSERT_FALSE(odd.empty());
  EXPECT_EQ(odd.front(), std::make_pair(0, 0));
  EXPECT_EQ(odd.back(), std::make_pair(1, 2));
}

TEST(MedianFilter, ReflectsAtTheEdgesAndTreatsEvenWidthsAsTheNextOdd) {
  std::vector<float> ramp{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::vector<float> filtered = ramp;
  median_filter(filtered, 1, 1, 10, 7);
  EXPECT_EQ(filtered, (std::vector<float>{3, 3, 3, 4, 5, 6, 7, 8, 8, 8}));
  for (int width : {0, 1}) {
    std::vector<float> same = ramp;
    median_filter(same, 1, 1, 10, width);
    EXPECT_EQ(same, ramp);
  }
  std::vector<float> four = {5, 1, 9, 2, 8, 3, 7}, five = four;
  median_filter(four, 1, 1, 7, 4);
  median_filter(five, 1, 1, 7, 5);
  EXPECT_EQ(four, five);
  std::vector<float> short_row{4, 1};  // shorter than the pad
  median_filter(short_row, 1, 1, 2, 7);
  EXPECT_EQ(short_row.size(), 2u);
}

class WordAlignment : public testing::Test {
 protected:
  void SetUp() override {
    model = load_streaming(streaming_set());
    ASSERT_NE(model, nullptr);
    for (const char* word : {" hello", " world", " from", " lark", "spur"}) {
      id.push_back(model->text_to_tokens(word).at(0));
    }
  }
  // One layer and head; token row t attends to frames [4t, 4t + 4) of 4 * rows frames.
  std::vector<float> boxes(int rows) {
    std::vector<float> weights(static_cast<size_t>(rows) * 4 * rows, 0.0f);
    for (int t = 0; t < rows; ++t) {
      for (int f = 4 * t; f < 4 * t + 4; ++f) weights[static_cast<size_t>(t * 4 * rows + f)] = 1.0f;
    }
    return weights;
  }
  std::unique_ptr<LarkspurStreamingModel> model;
  std::vector<int> id;  // hello, world, from, lark, spur
};

TEST_F(WordAlignment, GroupsPiecesIntoWordsAtTheWordStartMark) {
  const std::vector<float> weights = boxes(4);
  const std::vector<int> ids{1, id[0], id[3], id[4], id[2], 2};
  const auto words = align_words(weights.data(), 1, 1, 4, 16, ids, 0.1f, model->get_tokenizer());
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0].text, "hello");
  EXPECT_EQ(words[1].text, "larkspur");
  EXPECT_EQ(words[2].text, "from");
  EXPECT_NEAR(words[0].start, 0.0f, 1e-6);
  EXPECT_NEAR(words[0].end, 0.4f, 1e-6);
  EXPECT_NEAR(words[1].start, 0.4f, 1e-6);
  EXPECT_NEAR(words[1].end, 1.2f, 1e-6);
  for (const auto& word : words) EXPECT_EQ(word.confidence, 1.0f);

  // A first piece without the mark still opens a word; special tokens alone make none.
  const std::vector<int> lead{1, id[4], 0, id[1], 2};
  const auto spur = align_words(weights.data(), 1, 1, 3, 16, lead, 0.1f, model->get_tokenizer());
  ASSERT_EQ(spur.size(), 2u);
  EXPECT_EQ(spur[0].text, "spur");
  const std::vector<int> specials{1, 0, 0, 2};
  EXPECT_TRUE(align_words(weights.data(), 1, 1, 2, 16, specials, 0.1f, model->get_tokenizer()).empty());
}

TEST_F(WordAlignment, NothingToAlignGivesNoWords) {
  const std::vector<float> weights = boxes(2);
  BinTokenizer* tokenizer = model->get_tokenizer();
  EXPECT_TRUE(align_words(weights.data(), 1, 1, 2, 0, {1, id[0], 2}, 0.1f, tokenizer).empty());
  EXPECT_TRUE(align_words(weights.data(), 1, 1, 0, 8, {1, id[0], 2}, 0.1f, tokenizer).empty());
  EXPECT_TRUE(align_words(weights.data(), 1, 1, 2, 8, {1}, 0.1f, tokenizer).empty());
}

TEST_F(WordAlignment, WordsOffThePathAndOverlapsMeetHalfWay) {
  // Two token rows but three words: the third has no path steps and gets 0.0, which pulls
  // the second word's end and its own start to their midpoint.
  const std::vector<float> weights = boxes(2);
  const std::vector<int> ids{1, id[0], id[1], id[2], 2};
  const auto words = align_words(weights.data(), 1, 1, 2, 8, ids, 0.1f, model->get_tokenizer());
  ASSERT_EQ(words.size(), 3u);
  EXPECT_NEAR(words[1].end, 0.4f, 1e-6);
  EXPECT_NEAR(words[2].start, 0.4f, 1e-6);
  EXPECT_NEAR(words[2].end, 0.0f, 1e-6);
}

// The attention decoder of the synthetic set looks at frames [8p, 8p + 8) at position p;
// with 48 frames in 0.96 s every frame is 0.02 s.
void expect_script_times(const std::vector<TranscriberWord>& words) {
  const char* texts[] = {"hello", "world", "from", "larkspur"};
  const float bounds[][2] = {{0.0f, 0.16f}, {0.16f, 0.32f}, {0.32f, 0.48f}, {0.48f, 0.80f}};
  ASSERT_EQ(words.size(), 4u);
  for (size_t w = 0; w < 4; ++w) {
    EXPECT_EQ(words[w].text, texts[w]);
    EXPECT_NEAR(words[w].start, bounds[w][0], 0.021f) << texts[w];
    EXPECT_NEAR(words[w].end, bounds[w][1], 0.021f) << texts[w];
  }
}

TEST_F(WordAlignment, WordTimesComeFromWhereTheDecoderAttends) {
  ASSERT_EQ(model->replace_decoder_kv_from_path((streaming_set() + "/decoder_kv_with_attention.ort").c_str()), 0);
  LarkspurStreamingState state;
  state.reset(model->get_config());
  ASSERT_EQ(feed(*model, state, 12), 0);
  // Step by step, as the transcriber's greedy path does: start token, pieces, end token.
  std::vector<int> tokens{1};
  std::vector<float> logits(static_cast<size_t>(model->get_config().vocab_size));
  while (tokens.back() != 2 && tokens.size() < 10) {
    ASSERT_EQ(model->decode_step(&state, tokens.back(), logits.data()), 0);
    tokens.push_back(static_cast<int>(std::max_element(logits.begin(), logits.end()) - logits.begin()));
  }
  EXPECT_EQ(model->alignment_blocks, 6 * 2);
  EXPECT_EQ(model->alignment_heads, 2);
  EXPECT_EQ(model->alignment_frames, 48);
  expect_script_times(align_decoded_words(*model, tokens, 0.96f));
  EXPECT_TRUE(model->alignment_weights.empty());
  EXPECT_EQ(model->alignment_blocks, 0);
}

TEST_F(WordAlignment, SpeculativeWordTimingsFollowTheirTokensAndKeepTheLastWord) {
  ASSERT_EQ(model->replace_decoder_kv_from_path((streaming_set() + "/decoder_kv_with_attention.ort").c_str()), 0);
  LarkspurStreamingState state;
  state.reset(model->get_config());
  ASSERT_EQ(feed(*model, state, 6), 0);
  int* out = nullptr;
  int count = 0;
  ASSERT_EQ(model->decode_full(&state, nullptr, 0, &out, &count, nullptr), 0);
  std::vector<int> first(out, out + count);
  std::free(out);
  // The first pass's attention is left unread: it must not leak into the next decode.

  // The segment grows; the next pass offers the first pass's tokens as a prefix. One run
  // checks the whole prefix, so its attention holds several token rows; the tokens that
  // come back carry no end token.
  const std::vector<std::vector<int>> prefixes = {{id[0], id[4]}, first};  // cut short, agreeing
  ASSERT_EQ(feed(*model, state, 6), 0);
  for (const auto& prefix : prefixes) {
    model->decoder_reset(&state);
    ASSERT_EQ(model->decode_full(&state, prefix.data(), static_cast<int>(prefix.size()), &out, &count, nullptr), 0);
    std::vector<int> tokens{1};
    tokens.insert(tokens.end(), out, out + count);
    std::free(out);
    ASSERT_EQ(tokens.size(), 6u);
    EXPECT_EQ(model->alignment_blocks, 6 * 2);  // one row per chosen token and the end
    expect_script_times(align_decoded_words(*model, tokens, 0.96f));
  }
}

TEST_F(WordAlignment, AttentionLeftByAnEarlierDecodeOfTheSameMemoryIsNotTakenForThisOnes) {
  ASSERT_EQ(model->replace_decoder_kv_from_path((streaming_set() + "/decoder_kv_with_attention.ort").c_str()), 0);
  LarkspurStreamingState state;
  state.reset(model->get_config());
  ASSERT_EQ(feed(*model, state, 12), 0);
  // A decode whose attention nobody read (its pass failed, say), then one over the very same
  // memory: only the second one's rows may be timed.
  for (int pass = 0; pass < 2; ++pass) {
    model->decoder_reset(&state);
    int* out = nullptr;
    int count = 0;
    ASSERT_EQ(model->decode_full(&state, nullptr, 0, &out, &count, nullptr), 0);
    std::vector<int> tokens{1};
    tokens.insert(tokens.end(), out, out + count);
    std::free(out);
    if (pass == 0) continue;
    EXPECT_EQ(model->alignment_blocks, 6 * 2);
    expect_script_times(align_decoded_words(*model, tokens, 0.96f));
  }
}

}  // namespace
}  // namespace larkspur
