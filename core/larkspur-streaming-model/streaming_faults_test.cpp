// A model set is downloaded input: outputs that do not match the configuration, a decoder
// that fails part-way and a decoder swap that fails must all end in a clear error.
#include <gtest/gtest.h>

#include <cstdlib>

#include "larkspur-streaming-model/larkspur_streaming_model.h"
#include "larkspur-streaming-model/streaming_test_support.h"

namespace larkspur {
namespace {

using testing_support::feed;
using testing_support::load_streaming;
using testing_support::ModelFolder;
using testing_support::ramp_audio;
using testing_support::streaming_set;
using testing_support::Swaps;

// The call at which a faulty set is expected to fail. The calls before it must succeed, which
// shows that the fault is caught where it arises.
enum class Stage { kFrontend, kEncode, kDecode };

// Decodes without prefix or biaser and drops the tokens. The pointer starts as null, so freeing it
// is harmless when the decode fails, and count goes through untouched to let a test see whether it
// was written.
int decode_all(LarkspurStreamingModel& model, LarkspurStreamingState& state, int* count) {
  int* tokens = nullptr;
  const int result = model.decode_full(&state, nullptr, 0, &tokens, count, nullptr);
  std::free(tokens);
  return result;
}

// Swaps one model file per case for a faulty one and drives the pipeline to the stage named in the
// case. Besides the error, it checks that the state or the output count was left alone and that
// the message names the mismatch.
TEST(StreamingFaults, ModelOutputsThatDoNotMatchTheConfigurationAreRefused) {
  struct Case {
    const char* file;
    const char* faulty;
    Stage stage;
    const char* message;
  };
  // Messages are searched for as substrings, so some stop before the numbers. In the expected
  // shapes * marks a free axis. The 12 elements are d_model_frontend, 3 in this set, times the 4
  // carried columns.
  const Case cases[] = {
      {"frontend.ort", "frontend_narrow_features", Stage::kFrontend,
       "Model output features has shape [1, 4, 3], expected [1, *, 4]"},
      {"frontend.ort", "frontend_short_carry", Stage::kFrontend,
       "Model output conv1_buffer_out has 4 elements, expected 12"},
      {"encoder.ort", "encoder_one_row", Stage::kEncode,
       "Encoder window misaligned: start_idx=0, new_frames=2, total=1"},
      {"adapter.ort", "adapter_narrow", Stage::kEncode, "Model output memory has shape [1, 2, 3]"},
      {"cross_kv.ort", "cross_kv_4d", Stage::kDecode, "Expected 5D cross KV tensor\n"},
      {"cross_kv.ort", "cross_kv_short", Stage::kDecode, "Model output k_cross has shape"},
      {"decoder_kv.ort", "decoder_short_logits", Stage::kDecode, "Model output logits has shape"},
      {"decoder_kv.ort", "decoder_short_cache", Stage::kDecode, "Model output out_k_self has shape"},
  };
  // One chunk of this size gives 4 feature frames. A non-final encode holds back the lookahead of
  // 2, which leaves the new_frames=2 seen in the misalignment message.
  const std::vector<float> audio = ramp_audio(1280);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faulty);
    ModelFolder folder(Swaps{{c.file, streaming_set("faulty") + "/" + c.faulty + ".ort"}});
    auto model = load_streaming(folder.str());
    ASSERT_NE(model, nullptr);
    LarkspurStreamingState state;
    state.reset(model->get_config());
    // Capturing begins after the model has loaded, so what is searched below comes from the
    // processing calls.
    testing::internal::CaptureStderr();
    int result = model->process_audio_chunk(&state, audio.data(), audio.size(), nullptr);
    if (c.stage == Stage::kFrontend) {
      EXPECT_NE(result, 0);
      EXPECT_EQ(state.total_features, 0);  // nothing of the bad run reached the state
      EXPECT_EQ(state.sample_len, 0);
    } else {
      ASSERT_EQ(result, 0);
      result = model->encode(&state, false, nullptr);
      if (c.stage == Stage::kEncode) {
        EXPECT_NE(result, 0);
        EXPECT_EQ(state.memory_len, 0);
        EXPECT_EQ(state.encoder_frames_emitted, 0);
      } else {
        ASSERT_EQ(result, 0);
        int count = -1;
        EXPECT_NE(decode_all(*model, state, &count), 0);
        // The count keeps its starting value because decode_full returns on the error before it
        // writes its outputs.
        EXPECT_EQ(count, -1);
      }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

// The main set with one file swapped for a faulty one, loaded, with `chunks` chunks encoded.
struct FedFaultySet {
  // The order of these members matters: they are initialised as declared, and the model is loaded
  // from the path that folder provides.
  ModelFolder folder;
  std::unique_ptr<LarkspurStreamingModel> model;
  LarkspurStreamingState state;
  FedFaultySet(const char* file, const char* faulty, int chunks)
      : folder(Swaps{{file, streaming_set("faulty") + "/" + faulty + ".ort"}}),
        model(load_streaming(folder.str())) {
    // A constructor cannot return a failure, so a set that does not load or feed ends with a null
    // model, which the tests check before they use it.
    if (model == nullptr) return;
    state.reset(model->get_config());
    if (feed(*model, state, chunks) != 0) model.reset();
  }
};

// Feeding succeeds with the broken file because the cross keys are first computed when decoding
// starts. Both decoding calls try again, since the failure never marks the keys as valid.
TEST(StreamingFaults, FailedCrossKeysAreReportedByTheDecodingCall) {
  FedFaultySet set("cross_kv.ort", "cross_kv_4d", 2);
  ASSERT_NE(set.model, nullptr);
  std::vector<float> logits(static_cast<size_t>(set.model->get_config().vocab_size));
  testing::internal::CaptureStderr();
  EXPECT_EQ(set.model->decode_step(&set.state, 1, logits.data()), 1);
  int count = -1;
  EXPECT_EQ(decode_all(*set.model, set.state, &count), 1);
  const std::string err = testing::internal::GetCapturedStderr();
  // The function name at the front is the one each public call hands to ensure_cross_kv.
  for (const char* line : {"decode_step(): Failed to compute cross K/V\n",
                           "decode_full(): Failed to compute cross K/V\n"}) {
    EXPECT_NE(err.find(line), std::string::npos) << err;
  }
}

// The two configurations differ in d_model_frontend alone, which changes the size
// process_audio_chunk expects of the conv1 carry. The call must refuse the state before lending
// that buffer to the runtime.
TEST(StreamingFaults, StateResetForAnotherConfigurationIsRefused) {
  auto model = load_streaming(streaming_set());
  ASSERT_NE(model, nullptr);
  LarkspurStreamingConfig other = model->get_config();
  other.d_model_frontend = 1;
  LarkspurStreamingState state;
  state.reset(other);
  const std::vector<float> audio = ramp_audio(1280);
  testing::internal::CaptureStderr();
  EXPECT_EQ(model->process_audio_chunk(&state, audio.data(), audio.size(), nullptr), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("State was not reset for this model's configuration"),
            std::string::npos);
}

TEST(StreamingFaults, DecoderRunThatFailsIsAnErrorNotTheEndOfText) {
  // The decoder fails from its fourth position on, after three good tokens.
  FedFaultySet set("decoder_kv.ort", "decoder_fails_late", 12);
  ASSERT_NE(set.model, nullptr);
  // Three tokens are decoded before the failure, yet count must stay at -1: a partial text is not
  // handed out.
  int count = -1;
  testing::internal::CaptureStderr();
  EXPECT_NE(decode_all(*set.model, set.state, &count), 0);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(count, -1);
}

TEST(StreamingFaults, FailedSwapToTheAttentionDecoderKeepsTheWorkingDecoder) {
  auto model = load_streaming(streaming_set());
  ASSERT_NE(model, nullptr);
  const std::string not_a_decoder = streaming_set() + "/encoder.ort";
  // Covers a path that cannot be opened and a file that is a real model but lacks the decoder's
  // interface. The decode after the loop shows that the old decoder still works, beyond
  // has_decoder saying so.
  for (const std::string& path : {std::string("/nonexistent/decoder_kv_with_attention.ort"), not_a_decoder}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(model->replace_decoder_kv_from_path(path.c_str()), -1) << path;
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(model->has_decoder());
  }
  LarkspurStreamingState state;
  state.reset(model->get_config());
  ASSERT_EQ(feed(*model, state, 12), 0);
  int count = -1;
  EXPECT_EQ(decode_all(*model, state, &count), 0);
  EXPECT_EQ(count, 5);
  EXPECT_TRUE(model->alignment_weights.empty());  // the plain decoder records no attention
  EXPECT_EQ(model->alignment_blocks, 0);
}

}  // namespace
}  // namespace larkspur
