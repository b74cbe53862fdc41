// The streaming model on the synthetic set: loading from a folder and from memory, the
// frontend's carry-over, the encoder's windowing and the adapter's offsets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "larkspur-streaming-model/larkspur_streaming_model.h"
#include "larkspur-streaming-model/streaming_test_support.h"

namespace larkspur {
namespace {

using testing_support::feed;
using testing_support::load_streaming;
using testing_support::ModelFolder;
using testing_support::ramp_audio;
using testing_support::read_bytes;
using testing_support::streaming_set;
using testing_support::Swaps;

// Decodes what the state already holds: the null audio with length 0 adds nothing new. The ids are
// copied into a vector before the C buffer, which the caller owns, is freed. A failed decode
// returns "<failed>", so the caller's text comparison fails visibly instead of seeing an empty
// string.
std::string decode_text(LarkspurStreamingModel& model, LarkspurStreamingState& state) {
  int* tokens = nullptr;
  int count = 0;
  if (model.decode_full(&state, nullptr, 0, &tokens, &count, nullptr) != 0) return "<failed>";
  std::vector<int64_t> ids(tokens, tokens + count);
  std::free(tokens);
  return model.tokens_to_text(ids);
}

TEST(StreamingModel, LoadsAFolderAndTurnsAudioIntoTheScriptedText) {
  auto model = load_streaming(streaming_set());
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->get_config().depth, 2);
  EXPECT_EQ(model->get_config().max_seq_len, 448);
  LarkspurStreamingState state;
  state.reset(model->get_config());
  // Each chunk gives 4 frames, so 12 chunks make 48; feed's last encode is the final one, which is
  // why memory_len reaches the full 48 and not 46.
  ASSERT_EQ(feed(*model, state, 12), 0);
  EXPECT_EQ(state.memory_len, 48);
  EXPECT_EQ(decode_text(*model, state), "hello world from larkspur");
}

TEST(StreamingModel, LoadsTheSameSetFromMemory) {
  const std::string dir = streaming_set();
  // The bytes are addressed by position below: 0 to 4 are the models in the order listed, 5 the
  // tokenizer and 6 the configuration. Declared before the model, they also outlive it.
  std::vector<std::vector<uint8_t>> files;
  for (const char* name : {"frontend.ort", "encoder.ort", "adapter.ort", "cross_kv.ort",
                           "decoder_kv.ort", "tokenizer.bin", "streaming_config.json"}) {
    files.push_back(read_bytes(dir + "/" + name));
  }
  LarkspurStreamingModel model(false, {}, "");
  const std::string config_text(files[6].begin(), files[6].end());
  // The configuration has to be parsed first, because the load below is handed model.get_config().
  ASSERT_EQ(model.load_config_from_string(config_text), 0);
  // The last pair is the separate frontend weights. A length of 0 means there are none, even
  // though the pointer is not null.
  ASSERT_EQ(model.load_from_memory(files[0].data(), files[0].size(), files[1].data(), files[1].size(),
                                   files[2].data(), files[2].size(), files[3].data(), files[3].size(),
                                   files[4].data(), files[4].size(), files[5].data(), files[5].size(),
                                   model.get_config(), 2, files[0].data(), 0),
            0);
  LarkspurStreamingState state;
  state.reset(model.get_config());
  ASSERT_EQ(feed(model, state, 12), 0);
  EXPECT_EQ(decode_text(model, state), "hello world from larkspur");
  EXPECT_EQ(state.features[3], 0.5f);  // the frontend with its weights inside
}

// Column 3 of a feature row reveals which frontend ran: 0.75 comes from the split weights file,
// 0.5 from the frontend that carries its own.
TEST(StreamingModel, SplitFrontendIsUsedOnlyWhenBothOfItsFilesArePresent) {
  struct Case {
    std::string dir;
    float weight_column;
  };
  const std::string split = streaming_set("split");
  // The main set plus only one half of the split pair, so loading has to fall back to
  // frontend.ort. The object must stay alive through the loop, since its destructor deletes the
  // folder and the case keeps just the path.
  ModelFolder model_without_weights(Swaps{{"frontend.model.ort", split + "/frontend.model.ort"}});
  const Case cases[] = {{split, 0.75f}, {model_without_weights.str(), 0.5f}};
  for (const Case& c : cases) {
    auto model = load_streaming(c.dir);
    ASSERT_NE(model, nullptr) << c.dir;
    LarkspurStreamingState state;
    state.reset(model->get_config());
    ASSERT_EQ(feed(*model, state, 12), 0);
    EXPECT_FLOAT_EQ(state.features[3], c.weight_column) << c.dir;
    EXPECT_EQ(decode_text(*model, state), "hello world from larkspur");
  }
  // From memory, the weights come from the weights model's bytes.
  const std::vector<uint8_t> frontend = read_bytes(split + "/frontend.model.ort");
  const std::vector<uint8_t> weights = read_bytes(split + "/frontend.weights.ort");
  std::vector<std::vector<uint8_t>> rest;
  for (const char* name : {"encoder.ort", "adapter.ort", "cross_kv.ort", "decoder_kv.ort", "tokenizer.bin"}) {
    rest.push_back(read_bytes(split + "/" + name));
  }
  LarkspurStreamingModel model(false, {}, "");
  ASSERT_EQ(model.load_config(std::string(split + "/streaming_config.json").c_str()), 0);
  ASSERT_EQ(model.load_from_memory(frontend.data(), frontend.size(), rest[0].data(), rest[0].size(),
                                   rest[1].data(), rest[1].size(), rest[2].data(), rest[2].size(),
                                   rest[3].data(), rest[3].size(), rest[4].data(), rest[4].size(),
                                   model.get_config(), 2, weights.data(), weights.size()),
            0);
  LarkspurStreamingState state;
  state.reset(model.get_config());
  // One chunk is enough here, as the marker is already in the first feature row.
  ASSERT_EQ(feed(model, state, 1), 0);
  EXPECT_FLOAT_EQ(state.features[3], 0.75f);
}

// Each case uses a fresh model and captures stderr around one load, so a text found there belongs
// to that failure alone. A null path returns 1, while failures inside the load return -1 and log
// the code of the failed step.
TEST(StreamingModel, LoadFailuresAreReportedWithTheirTexts) {
  LarkspurStreamingModel model(false, {}, "");
  EXPECT_EQ(model.load(nullptr, "tokenizer.bin", 2), 1);

  // An empty source in a swap removes the file from the copied folder.
  ModelFolder no_config(Swaps{{"streaming_config.json", ""}});
  LarkspurStreamingModel without_config(false, {}, "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(without_config.load(no_config.str().c_str(), "tokenizer.bin", 2), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Failed to read config file: " + no_config.str() + "/streaming_config.json\n"),
            std::string::npos) << err;
  EXPECT_NE(err.find("load(): Error: 1"), std::string::npos) << err;

  const std::string split = streaming_set("split");
  // Copies the split set instead of the main one and exchanges just the weights file, so the
  // element type of the weights is what makes this load fail.
  ModelFolder int64_weights(Swaps{{"frontend.weights.ort", streaming_set("faulty") + "/frontend_weights_int64.ort"}},
                            split);
  LarkspurStreamingModel with_int64_weights(false, {}, "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(with_int64_weights.load(int64_weights.str().c_str(), (split + "/tokenizer.bin").c_str(), 2), -1);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("frontend split weight fw_count is not float32\n"), std::string::npos) << err;

  // A missing model file is one failed step of the load, reported by the load itself.
  for (const char* file : {"encoder.ort", "decoder_kv.ort"}) {
    ModelFolder missing(Swaps{{file, ""}});
    LarkspurStreamingModel without(false, {}, "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(without.load(missing.str().c_str(), "tokenizer.bin", 2), -1) << file;
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("load(): Error: -1"), std::string::npos) << err;
    EXPECT_EQ(err.find("replace_decoder_kv_from_path"), std::string::npos) << err;
  }
}

TEST(StreamingFrontend, CarriesItsBuffersFromChunkToChunk) {
  auto model = load_streaming(streaming_set());
  ASSERT_NE(model, nullptr);
  LarkspurStreamingState state;
  state.reset(model->get_config());
  // 1280 samples are four frames of 320, with the values 0, 0.01, 0.02 and 0.03.
  const std::vector<float> audio = ramp_audio(1280);
  int frames = -1;
  for (int call = 0; call < 2; ++call) {
    ASSERT_EQ(model->process_audio_chunk(&state, audio.data(), audio.size(), &frames), 0);
    // The count is per call, not a running total; total_features below holds the sum.
    EXPECT_EQ(frames, 4);
  }
  ASSERT_EQ(state.total_features, 8);
  for (int f = 0; f < 8; ++f) {
    const float* row = &state.features[static_cast<size_t>(f) * 4];
    EXPECT_FLOAT_EQ(row[0], static_cast<float>(f));           // frame index, carried on
    // Both calls get the same ramp, so the means repeat: frame 5 has 0.01 again while its index in
    // column 0 goes on to 5.
    EXPECT_NEAR(row[1], (f % 4) * 0.01f, 1e-6);                // the frame's mean
    EXPECT_FLOAT_EQ(row[2], static_cast<float>(f / 4));       // calls before, from conv1_buffer
  }
  // A chunk too short for a frame adds none but still carries the buffers on.
  ASSERT_EQ(model->process_audio_chunk(&state, audio.data(), 100, &frames), 0);
  EXPECT_EQ(frames, 0);
  EXPECT_EQ(state.total_features, 8);
  EXPECT_EQ(state.sample_len, 2 * 1280 + 100);
  EXPECT_EQ(state.frame_count, 8);
  // The short call counts too, so conv1_buffer holds 3 after three calls, whereas conv2_buffer
  // stays at 8, matching the frames produced.
  EXPECT_EQ(state.conv1_buffer, std::vector<float>(12, 3.0f));
  EXPECT_EQ(state.conv2_buffer, std::vector<float>(8, 8.0f));
  // audio[99] is 0 while the chunk before ended with 0.03, so a buffer still ending in the earlier
  // chunk would not pass.
  EXPECT_FLOAT_EQ(state.sample_buffer[78], audio[99]);
  // Nothing to process: no run, no lock, also with a null pointer.
  EXPECT_EQ(model->process_audio_chunk(&state, nullptr, 0, &frames), 0);
  EXPECT_EQ(frames, 0);
  // A null pointer is refused with 1 as soon as the length is not 0.
  EXPECT_EQ(model->process_audio_chunk(&state, nullptr, 5, &frames), 1);
}

// Follows 48 frames through encode: 46 come out while more audio may follow, a repeat without new
// features adds none, and the final call releases the last 2.
TEST(StreamingEncoder, HoldsBackTheLookaheadAndLinesUpItsWindow) {
  auto model = load_streaming(streaming_set());
  ASSERT_NE(model, nullptr);
  LarkspurStreamingState state;
  state.reset(model->get_config());
  // Starting at -1 shows that encode writes the count even when it adds nothing.
  int added = -1;
  EXPECT_EQ(model->encode(&state, false, &added), 0);  // no features yet
  EXPECT_EQ(added, 0);

  // The final encode is left out so that the held-back frames can be observed.
  ASSERT_EQ(feed(*model, state, 12, false), 0);
  EXPECT_EQ(state.total_features, 48);
  EXPECT_EQ(state.memory_len, 46);  // the lookahead of 2 is held back
  EXPECT_EQ(state.encoder_frames_emitted, 46);
  EXPECT_EQ(model->encode(&state, false, &added), 0);
  EXPECT_EQ(added, 0);
  EXPECT_EQ(model->encode(&state, true, &added), 0);
  EXPECT_EQ(added, 2);
  EXPECT_EQ(state.memory_len, 48);
  EXPECT_EQ(state.pos_offset, 48);
  // The window starts past frame 0 once more than depth x 16 frames are encoded; every row
  // must still be the frame whose position the adapter gave it.
  for (int m = 0; m < 48; ++m) {
    // Column 0 is the encoded frame's index and column 2 the position given by the adapter. With
    // depth 2 the window moves after 32 frames; a start wrong by one would put 33 where row 32
    // expects 32.
    EXPECT_FLOAT_EQ(state.memory[static_cast<size_t>(m) * 4], static_cast<float>(m));
    EXPECT_FLOAT_EQ(state.memory[static_cast<size_t>(m) * 4 + 2], static_cast<float>(m));
  }
  // Encoding has only extended the memory and nothing has decoded yet, so no cross KV may be
  // marked as matching it.
  EXPECT_FALSE(state.cross_kv_valid);
}

}  // namespace
}  // namespace larkspur

namespace larkspur {
namespace {

// Four threads share one model, each with its own state, which is where everything belonging to a
// stream is kept.
TEST(StreamingModel, ContextsOnOneModelDecodeSideBySide) {
  auto model = testing_support::load_streaming(testing_support::streaming_set());
  ASSERT_NE(model, nullptr);
  // A second load on a loaded model is refused, and the decodes below show that the first one
  // remains usable.
  EXPECT_EQ(model->load(testing_support::streaming_set().c_str(), "tokenizer.bin", 2), -1);
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> texts(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < texts.size(); ++t) {
    threads.emplace_back([&, t] {
      LarkspurStreamingState state;
      state.reset(model->get_config());
      // A failed feed leaves the text empty, which the comparison after the joins reports from the
      // main thread.
      if (testing_support::feed(*model, state, 12) == 0) texts[t] = decode_text(*model, state);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& text : texts) EXPECT_EQ(text, "hello world from larkspur");
}

}  // namespace
}  // namespace larkspur
