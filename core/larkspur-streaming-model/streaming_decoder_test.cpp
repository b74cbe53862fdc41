// Decoding the synthetic set: the scripted decoder emits "hello world from larkspur" one
// token per 8 memory frames, then the end token; "whirled" trails "world" by 1.0.
#include <gtest/gtest.h>

#include <cstdlib>

#include "larkspur-streaming-model/larkspur_streaming_model.h"
#include "larkspur-streaming-model/streaming_test_support.h"
#include "transcriber/context_biaser.h"

namespace larkspur {
namespace {

using testing_support::feed;
using testing_support::load_streaming;
using testing_support::streaming_set;

class StreamingDecoder : public testing::Test {
 protected:
  void SetUp() override {
    model = load_streaming(streaming_set());
    ASSERT_NE(model, nullptr);
    state.reset(model->get_config());
    for (const char* word : {" hello", " world", " from", " lark", "spur", " whirled"}) {
      const std::vector<int> ids = model->text_to_tokens(word);
      ASSERT_EQ(ids.size(), 1u) << word;
      id.push_back(ids[0]);
    }
  }

  // decode_full's result, or {-result} when it fails.
  std::vector<int> decode(const std::vector<int>& prefix, ContextBiaser* biaser = nullptr) {
    int* tokens = nullptr;
    int count = -1;
    const int result = model->decode_full(&state, prefix.empty() ? nullptr : prefix.data(),
                                          static_cast<int>(prefix.size()), &tokens, &count, biaser);
    if (result != 0) return {-result};
    std::vector<int> out(tokens, tokens + count);
    std::free(tokens);
    return out;
  }

  std::unique_ptr<LarkspurStreamingModel> model;
  LarkspurStreamingState state;
  std::vector<int> id;  // hello, world, from, lark, spur, whirled
};

TEST_F(StreamingDecoder, WithoutMemoryNothingRunsAndTheEndTokenWins) {
  std::vector<float> logits(static_cast<size_t>(model->get_config().vocab_size), 7.0f);
  ASSERT_EQ(model->decode_step(&state, 1, logits.data()), 0);
  EXPECT_FLOAT_EQ(logits[2], 1.0f);
  EXPECT_FLOAT_EQ(logits[0] + logits[3], 0.0f);
  int* tokens = reinterpret_cast<int*>(&logits);
  int count = -1;
  EXPECT_EQ(model->decode_full(&state, nullptr, 0, &tokens, &count, nullptr), 0);
  EXPECT_EQ(tokens, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(model->decode_step(nullptr, 1, logits.data()), 1);
  EXPECT_EQ(model->decode_full(&state, nullptr, 0, nullptr, &count, nullptr), 1);
}

TEST_F(StreamingDecoder, GreedyDecodeStopsAtTheEndTokenOrTheTokenLimit) {
  ASSERT_EQ(feed(*model, state, 1), 0);  // 4 frames: the end token comes first
  EXPECT_EQ(decode({}), std::vector<int>{});
  state.reset(model->get_config());

  ASSERT_EQ(feed(*model, state, 6), 0);  // 24 frames: three tokens, limit ceil(3.12) = 4
  EXPECT_EQ(decode({}), (std::vector<int>{id[0], id[1], id[2]}));
  // The cache holds the start token and every output token.
  EXPECT_EQ(state.self_len, 4);
  const size_t per_position = 4;  // head_dim; k_self holds the token id at each position
  EXPECT_FLOAT_EQ(state.k_self[3 * per_position], static_cast<float>(id[2]));

  model->decoder_reset(&state);
  ASSERT_EQ(feed(*model, state, 6), 0);  // 48 frames: the whole script, limit 7
  EXPECT_EQ(decode({}), (std::vector<int>{id[0], id[1], id[2], id[3], id[4]}));
}

TEST_F(StreamingDecoder, StepsFollowTheScriptAndRecomputeCrossKeysAfterEncoding) {
  ASSERT_EQ(feed(*model, state, 6), 0);
  std::vector<float> logits(static_cast<size_t>(model->get_config().vocab_size));
  ASSERT_EQ(model->decode_step(&state, 1, logits.data()), 0);
  EXPECT_FLOAT_EQ(logits[static_cast<size_t>(id[0])], 10.0f);
  EXPECT_TRUE(state.cross_kv_valid);
  EXPECT_EQ(state.cross_len, 24);
  EXPECT_FLOAT_EQ(state.k_cross[23 * 4], 23.0f);  // layer 0, head 0, frame 23: its index

  ASSERT_EQ(feed(*model, state, 1), 0);
  EXPECT_FALSE(state.cross_kv_valid);
  std::vector<float> stale;
  testing::internal::CaptureStderr();
  EXPECT_EQ(model->run_decoder_with_cross_kv(&state, {id[0]}, stale), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Cross K/V not valid, call compute_cross_kv first\n"),
            std::string::npos);
  ASSERT_EQ(model->decode_step(&state, id[0], logits.data()), 0);
  EXPECT_EQ(state.cross_len, 28);
  EXPECT_FLOAT_EQ(logits[static_cast<size_t>(id[1])], 10.0f);
  EXPECT_FLOAT_EQ(logits[static_cast<size_t>(id[5])], 9.0f);
}

TEST_F(StreamingDecoder, SpeculativePrefixIsKeptAsFarAsTheModelAgrees) {
  ASSERT_EQ(feed(*model, state, 12), 0);
  const std::vector<int> script{id[0], id[1], id[2], id[3], id[4]};
  struct Case {
    std::vector<int> prefix;
  };
  const Case cases[] = {
      {{id[0], id[1], id[2]}},  // agrees: greedy continuation after it
      {{id[1], id[1]}},         // first token disagrees: decoded afresh
      {{id[0], id[5], id[2]}},  // cut short after one token
      {script},                 // the whole script: only the end token is left
  };
  for (const Case& c : cases) {
    model->decoder_reset(&state);
    EXPECT_EQ(decode(c.prefix), script);
    EXPECT_EQ(state.self_len, 6);
  }
}

TEST_F(StreamingDecoder, AgreedPrefixLongerThanTheLimitIsReturnedWhole) {
  ASSERT_EQ(feed(*model, state, 6), 0);  // limit 4, and the decoder agrees up to 3 tokens
  EXPECT_EQ(decode({id[0], id[1], id[2]}), (std::vector<int>{id[0], id[1], id[2]}));
  model->decoder_reset(&state);
  // With max_seq_len 2 the three agreed tokens still come back, and nothing after them.
  LarkspurStreamingModel small(false, {}, "");
  const std::string dir = streaming_set();
  LarkspurStreamingConfig config = model->get_config();
  config.max_seq_len = 2;
  std::vector<std::vector<uint8_t>> files;
  for (const char* name : {"frontend.ort", "encoder.ort", "adapter.ort", "cross_kv.ort",
                           "decoder_kv.ort", "tokenizer.bin"}) {
    files.push_back(testing_support::read_bytes(dir + "/" + name));
  }
  ASSERT_EQ(small.load_from_memory(files[0].data(), files[0].size(), files[1].data(), files[1].size(),
                                   files[2].data(), files[2].size(), files[3].data(), files[3].size(),
                                   files[4].data(), files[4].size(), files[5].data(), files[5].size(),
                                   config, 2),
            0);
  LarkspurStreamingState small_state;
  small_state.reset(config);
  ASSERT_EQ(feed(small, small_state, 12), 0);
  int* tokens = nullptr;
  int count = 0;
  const int prefix[3] = {id[0], id[1], id[2]};
  ASSERT_EQ(small.decode_full(&small_state, prefix, 3, &tokens, &count, nullptr), 0);
  EXPECT_EQ(std::vector<int>(tokens, tokens + count), (std::vector<int>{id[0], id[1], id[2]}));
  std::free(tokens);
  small.decoder_reset(&small_state);
  ASSERT_EQ(small.decode_full(&small_state, nullptr, 0, &tokens, &count, nullptr), 0);
  EXPECT_EQ(count, 2);
  std::free(tokens);
}

TEST_F(StreamingDecoder, KeyTermBoostFlipsTheNearTie) {
  ASSERT_EQ(feed(*model, state, 12), 0);
  ContextBiaser biaser;
  for (const std::string& variant : ContextBiaser::variants_for_term("whirled")) {
    const std::vector<int> ids = model->text_to_tokens(variant);
    if (!ids.empty()) biaser.add_token_sequence(ids);
  }
  const std::vector<int> biased = decode({}, &biaser);
  EXPECT_EQ(biased, (std::vector<int>{id[0], id[5], id[2], id[3], id[4]}));
  std::vector<int64_t> ids(biased.begin(), biased.end());
  EXPECT_EQ(model->tokens_to_text(ids), "hello whirled from larkspur");

  // The biaser is reset at the start and follows a speculative prefix.
  model->decoder_reset(&state);
  EXPECT_EQ(decode({id[0], id[1]}, &biaser), biased);
  // A boost of 1.0 makes a tie at 10.0: the lower token id, "world", wins it.
  ASSERT_LT(id[1], id[5]);
  biaser.boost = 1.0f;
  model->decoder_reset(&state);
  EXPECT_EQ(decode({}, &biaser)[1], id[1]);
}

}  // namespace
}  // namespace larkspur
