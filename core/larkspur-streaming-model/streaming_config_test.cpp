/*
 * Checks how configuration text is read, which configurations are refused and with what messages,
 * and how a decoding context is reset. The parsing cases call the free functions directly, while
 * the refusal cases go through a model object with no model files loaded and compare both the
 * return value and the captured standard error.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "larkspur-streaming-model/larkspur_streaming_model.h"

namespace larkspur {
namespace {

// The closing brace is left out so that a case can append further keys. The text scan does not
// need it.
const char kValid[] =
    R"({"encoder_dim": 4, "decoder_dim": 4, "depth": 2, "nheads": 2, "head_dim": 4,
        "vocab_size": 300, "bos_id": 1, "eos_id": 2, "frame_len": 320, "total_lookahead": 2,
        "d_model_frontend": 3, "c1": 2, "c2": 1)";

TEST(StreamingConfig, ReadsKeysAsTheFormatDefinesThem) {
  struct Case {
    std::string text;
    int32_t LarkspurStreamingConfig::*field;
    int32_t expected;
  };
  // Each case names the field it checks through a member pointer, so one loop covers different
  // fields. The nested "depth": 3 wins over the later 7 because the first match counts, whatever
  // its nesting.
  const Case cases[] = {
      {kValid, &LarkspurStreamingConfig::max_seq_len, 448},
      {std::string(kValid) + R"(, "max_seq_len": 0)", &LarkspurStreamingConfig::max_seq_len, 448},
      {std::string(kValid) + R"(, "max_seq_len": -5)", &LarkspurStreamingConfig::max_seq_len, 448},
      {std::string(kValid) + R"(, "max_seq_len":	99)", &LarkspurStreamingConfig::max_seq_len, 99},
      {R"({"depth" : 6})", &LarkspurStreamingConfig::depth, 0},
      {R"({"vocab_size": "1000"})", &LarkspurStreamingConfig::vocab_size, 0},
      {R"({"head_dim": 64.9})", &LarkspurStreamingConfig::head_dim, 64},
      {R"({"bos_id": -1})", &LarkspurStreamingConfig::bos_id, -1},
      {R"({"inner": {"depth": 3}, "depth": 7})", &LarkspurStreamingConfig::depth, 3},
      {R"({"depth": 4294967297})", &LarkspurStreamingConfig::depth, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_streaming_config(c.text).*c.field, c.expected) << c.text;
  }
}

TEST(StreamingConfig, RefusesAConfigurationWithoutDepthWidthOrVocabulary) {
  LarkspurStreamingModel model(false, {}, "");
  EXPECT_EQ(model.load_config_from_string(kValid), 0);

  // Each text makes one required value read as 0: depth in the first, and vocab_size in the second
  // because its digits are quoted.
  const char* refused[] = {
      R"({"depth" : 6, "decoder_dim": 4, "vocab_size": 9})",  // space before the colon
      R"({"depth": 2, "decoder_dim": 4, "vocab_size": "9"})",
  };
  for (const char* text : refused) {
    // Capturing must start before the call and be ended by GetCapturedStderr in each round, since
    // only one capture may be open at a time.
    testing::internal::CaptureStderr();
    EXPECT_EQ(model.load_config_from_string(text), 1) << text;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to parse streaming config JSON\n"),
              std::string::npos);
  }
}

TEST(StreamingConfig, ConfigValuesThatSizeBuffersAreValidated) {
  const char* keys[] = {"encoder_dim", "nheads", "head_dim", "d_model_frontend", "c1",
                        "total_lookahead"};
  for (const char* key : keys) {
    // Adding 1 skips the opening brace of kValid. The bad value stands ahead of the valid one for
    // the same key, and the first match is the one read.
    std::string text = std::string("{\"") + key + "\": -3, " + (kValid + 1) + "}";
    LarkspurStreamingModel model(false, {}, "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(model.load_config_from_string(text), 1) << key;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("Invalid streaming config: ") + key + " is -3"), std::string::npos) << err;
    EXPECT_NE(err.find("Failed to parse streaming config JSON\n"), std::string::npos);
  }
  // Only head_dim is at fault here: 4000000 exceeds the limit of 1048576. The omitted keys read as
  // 0, which their rules allow.
  EXPECT_FALSE(streaming_config_problem(parse_streaming_config(
                   R"({"encoder_dim": 4, "decoder_dim": 4, "depth": 2, "nheads": 2,
                       "head_dim": 4000000, "vocab_size": 9})"))
                   .empty());
}

TEST(StreamingConfig, MissingOrEmptyFileIsReportedWithItsPath) {
  const std::filesystem::path empty = std::filesystem::temp_directory_path() / "empty_streaming_config.json";
  std::ofstream(empty).close();
  LarkspurStreamingModel model(false, {}, "");
  // An existing file with no content and a path that does not exist must end in the same message
  // and the same result of 1.
  for (const std::string& path : {empty.string(), std::string("/nonexistent/streaming_config.json")}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(model.load_config(path.c_str()), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to read config file: " + path + "\n"),
              std::string::npos);
  }
  std::filesystem::remove(empty);
}

TEST(StreamingState, ResetSizesTheCarryOverBuffersAndKeepsStorage) {
  LarkspurStreamingConfig config;
  config.d_model_frontend = 16;
  config.c1 = 8;
  LarkspurStreamingState state;
  // Filling 100 floats gives the vector storage whose address can be compared after the reset.
  state.features.assign(100, 1.0f);
  state.memory_len = 5;
  state.cross_kv_valid = true;
  const float* storage = state.features.data();
  state.reset(config);
  // Both sizes are four times the configured width: 16 gives 64 and 8 gives 32.
  EXPECT_EQ(state.conv1_buffer, std::vector<float>(64, 0.0f));
  EXPECT_EQ(state.conv2_buffer, std::vector<float>(32, 0.0f));
  EXPECT_EQ(state.sample_buffer, std::vector<float>(79, 0.0f));
  EXPECT_TRUE(state.features.empty());
  EXPECT_EQ(state.memory_len, 0);
  EXPECT_FALSE(state.cross_kv_valid);
  // The vector is empty after the reset, so one element is added before its address is read. The
  // same address shows that the old storage was reused.
  state.features.push_back(0.0f);
  EXPECT_EQ(state.features.data(), storage);
}

}  // namespace
}  // namespace larkspur
