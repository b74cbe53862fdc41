// The flat interface over the synthetic streaming model set: handles, result codes, bad
// input and calls racing a free.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "larkspur-c-api/larkspur-c-api.h"

namespace {

// Kept in a namespace-scope string, so the c_str() pointer given to each load stays valid for the
// whole run.
const std::string kModels = std::string(QUILLET_TEST_MODELS_DIR) + "/streaming";

// Every hop counts as voice, so tests do not depend on what the detector's model hears.
int32_t load(std::vector<larkspur_option_t> extra = {}) {
  // The key is in mixed case on purpose of matching without regard to case, while other tests
  // spell it in lower case. This pair sits at index 0 and a later pair wins, so a test can
  // override it through extra.
  std::vector<larkspur_option_t> options = {{"VAD_Threshold", "0"}};
  options.insert(options.end(), extra.begin(), extra.end());
  return larkspur_load_transcriber_from_files(kModels.c_str(), 2, options.data(), options.size(), 0);
}

// Any code outside the range -4 to 3 must share the text of -1. The table probes both neighbours
// of that range, -5 and 4, and the smallest int32_t.
TEST(FlatInterface, ErrorTextsAndVersion) {
  EXPECT_EQ(larkspur_get_version(), 30000);
  const std::pair<int32_t, const char*> texts[] = {
      {0, "Success"}, {-1, "Unknown error"}, {-2, "Invalid handle"}, {-3, "Invalid argument"},
      {-4, "A streaming generation is in progress"}, {1, "No complete sentence is buffered yet"},
      {2, "End of stream"}, {3, "Streaming generation was cancelled"}, {-5, "Unknown error"},
      {4, "Unknown error"}, {INT32_MIN, "Unknown error"}};
  for (const auto& [code, text] : texts) EXPECT_STREQ(larkspur_error_to_string(code), text);
  // Nothing can be asserted here beyond the call returning: freeing null has to do nothing.
  larkspur_free_buffer(nullptr);
}

// Handles come from one counter for the process, so the checks are relative to first: other tests
// may already have loaded transcribers. They also need that no other thread loads meanwhile.
TEST(FlatInterface, HandlesCountUpAndAreNeverReused) {
  const int32_t first = load();
  ASSERT_GE(first, 0);
  const int32_t second = load();
  EXPECT_EQ(second, first + 1);
  larkspur_free_transcriber(first);
  larkspur_free_transcriber(first);  // already freed: nothing
  larkspur_free_transcriber(12345);  // never issued: nothing
  EXPECT_EQ(larkspur_create_stream(first, 0), -2);
  EXPECT_EQ(larkspur_create_stream(-1, 0), -2);
  // A failed load does not use up a handle.
  EXPECT_EQ(larkspur_load_transcriber_from_files("/nonexistent", 2, nullptr, 0, 0), -1);
  // If first were 4, second would be 5 and the failed load would take no number, so third has to
  // be 6 and not 7.
  const int32_t third = load();
  EXPECT_EQ(third, second + 1);
  larkspur_free_transcriber(second);
  larkspur_free_transcriber(third);
}

// An unknown stream under a valid handle gives -1, so -2 from the calls that name stream 1 shows
// that the handle is resolved first.
TEST(FlatInterface, EveryEntryPointRefusesAnUnknownHandle) {
  float sample = 0.0f;
  transcript_t* transcript = nullptr;
  for (int32_t handle : {-1, -7, 999999}) {
    EXPECT_EQ(larkspur_create_stream(handle, 0), -2);
    EXPECT_EQ(larkspur_free_stream(handle, 1), -2);
    EXPECT_EQ(larkspur_start_stream(handle, 1), -2);
    EXPECT_EQ(larkspur_stop_stream(handle, 1), -2);
    EXPECT_EQ(larkspur_transcriber_set_keyterms(handle, "a"), -2);
    EXPECT_EQ(larkspur_transcriber_set_context(handle, "a", 3), -2);
    EXPECT_EQ(larkspur_transcribe_add_audio_to_stream(handle, 1, &sample, 1, 16000, 0), -2);
    EXPECT_EQ(larkspur_transcribe_stream(handle, 1, 0, &transcript), -2);
    EXPECT_EQ(larkspur_transcribe_without_streaming(handle, &sample, 1, 16000, 0, &transcript), -2);
  }
  // A refused call must leave the caller's output pointer as it was.
  EXPECT_EQ(transcript, nullptr);
}

// Two kinds of failure are told apart: -3 for malformed option arguments, such as a null value or
// a null array with a non-zero count, and -1 for a null path or for option names and values the
// load rejects.
TEST(FlatInterface, OptionsAreCheckedAtLoad) {
  const larkspur_option_t unknown[] = {{"no_such_option", ""}};
  EXPECT_EQ(larkspur_load_transcriber_from_files(kModels.c_str(), 2, unknown, 1, 0), -1);
  const larkspur_option_t null_value[] = {{"vad_threshold", nullptr}};
  EXPECT_EQ(larkspur_load_transcriber_from_files(kModels.c_str(), 2, null_value, 1, 0), -3);
  EXPECT_EQ(larkspur_load_transcriber_from_files(kModels.c_str(), 2, nullptr, 2, 0), -3);
  EXPECT_EQ(larkspur_load_transcriber_from_files(nullptr, 2, nullptr, 0, 0), -1);
  const larkspur_option_t bad_flag[] = {{"log_api_calls", "yes"}};
  EXPECT_EQ(larkspur_load_transcriber_from_files(kModels.c_str(), 2, bad_flag, 1, 0), -1);
  const larkspur_option_t bad_hop[] = {{"vad_hop_size", "0"}};
  EXPECT_EQ(larkspur_load_transcriber_from_files(kModels.c_str(), 2, bad_hop, 1, 0), -1);
  // This value passes the load and is refused only when a stream is created, so the handle is live
  // and still has to be freed.
  const larkspur_option_t long_window[] = {{"vad_window_duration", "100000"}};
  const int32_t handle = larkspur_load_transcriber_from_files(kModels.c_str(), 2, long_window, 1, 0);
  ASSERT_GE(handle, 0);
  EXPECT_EQ(larkspur_create_stream(handle, 0), -1);  // too many hops to average
  larkspur_free_transcriber(handle);

  // log_api_calls switches the process-wide call log; the last pair wins.
  ::testing::internal::CaptureStderr();
  // load() puts its own threshold pair at index 0, so these two land at 1 and 2, which is why the
  // log is searched for option[2].
  const int32_t logged = load({{"LOG_API_CALLS", "false"}, {"log_api_calls", "TRUE"}});
  larkspur_create_stream(logged, 5);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The load that turns logging on must itself be logged, so the option has to take effect before
  // the call is written out.
  EXPECT_NE(log.find("larkspur_load_transcriber_from_files(path=" + kModels), std::string::npos);
  EXPECT_NE(log.find("  option[2] = log_api_calls=TRUE"), std::string::npos);
  EXPECT_NE(log.find("larkspur_create_stream(transcriber_handle=" + std::to_string(logged) + ", flags=5)"),
            std::string::npos);
  larkspur_free_transcriber(logged);
  // The log setting outlives the transcriber that set it, so another load must turn it off or
  // later tests would go on logging. Capture starts after this load, so only the stream creation
  // is judged.
  const int32_t quiet = load({{"log_api_calls", "0"}});
  ::testing::internal::CaptureStderr();
  larkspur_create_stream(quiet, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  larkspur_free_transcriber(quiet);
}

TEST(FlatInterface, BadAudioIsRefusedWithoutHarm) {
  const int32_t handle = load();
  const int32_t stream = larkspur_create_stream(handle, 0);
  ASSERT_GT(stream, 0);
  ASSERT_EQ(larkspur_start_stream(handle, stream), 0);
  std::vector<float> audio(1600, 0.25f);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> with_nan(audio);
  // The bad sample lies in the middle of the buffer, so a check of the first samples alone would
  // miss it.
  with_nan[800] = nan;
  std::vector<float> with_inf(audio);
  with_inf[3] = std::numeric_limits<float>::infinity();
  struct Case { const float* data; uint64_t length; int32_t rate; };
  // The two huge lengths fail differently: -1 becomes 2^64 - 1, whose size in bytes overflows,
  // while 2^40 floats are 4 TiB, which does not overflow. Both must be refused before any sample
  // is read, as the buffer holds only 1600.
  const Case cases[] = {
      {nullptr, 10, 16000},
      {audio.data(), static_cast<uint64_t>(-1), 16000},
      {audio.data(), uint64_t{1} << 40, 16000},
      {audio.data(), audio.size(), 0},
      {audio.data(), audio.size(), -16000},
      {audio.data(), audio.size(), INT32_MAX},
      {with_nan.data(), with_nan.size(), 16000},
      {with_inf.data(), with_inf.size(), 48000},
  };
  transcript_t* transcript = nullptr;
  for (const Case& c : cases) {
    EXPECT_EQ(larkspur_transcribe_add_audio_to_stream(handle, stream, c.data, c.length, c.rate, 0), -3);
    EXPECT_EQ(larkspur_transcribe_without_streaming(handle, c.data, c.length, c.rate, 0, &transcript), -3);
  }
  // Nothing reached the stream; it still works.
  EXPECT_EQ(larkspur_transcribe_add_audio_to_stream(handle, stream, nullptr, 0, 16000, 0), 0);
  EXPECT_EQ(larkspur_transcribe_add_audio_to_stream(handle, stream, audio.data(), audio.size(), 16000, 0), 0);
  // 1600 samples at 16 kHz are 0.1 s, less than the 0.5 s an unforced pass waits for, hence flags
  // of 1 to get a line now.
  EXPECT_EQ(larkspur_transcribe_stream(handle, stream, 1, &transcript), 0);
  ASSERT_NE(transcript, nullptr);
  EXPECT_EQ(transcript->line_count, 1u);
  EXPECT_EQ(larkspur_transcribe_stream(handle, stream, 0, nullptr), 0);
  EXPECT_EQ(larkspur_transcribe_stream(handle, stream + 10, 0, &transcript), -1);
  // Freeing an unknown stream succeeds, unlike transcribing it, which gives -1; only an unknown
  // transcriber makes the free fail.
  EXPECT_EQ(larkspur_free_stream(handle, stream + 10), 0);
  EXPECT_EQ(larkspur_free_stream(handle, stream), 0);
  larkspur_free_transcriber(handle);
}

TEST(FlatInterface, KeyTermsAndContext) {
  const int32_t handle = load();
  // Padding, an empty item and a trailing blank item must be accepted. Only result codes are
  // checked in this test, not any effect on the recognised text.
  EXPECT_EQ(larkspur_transcriber_set_keyterms(handle, " lark , Acme Cloud,, "), 0);
  EXPECT_EQ(larkspur_transcriber_set_keyterms(handle, nullptr), 0);
  EXPECT_EQ(larkspur_transcriber_set_keyterms(handle, ""), 0);
  EXPECT_EQ(larkspur_transcriber_set_context(handle, nullptr, 0), 0);
  EXPECT_EQ(larkspur_transcriber_set_context(handle, "Meeting with Acme about Acme Cloud", 5), 0);
  larkspur_free_transcriber(handle);
}

// Both calls pass one second of audio, 48000 samples at 48 kHz and then 16000 at 16 kHz. They
// return the same transcript pointer, so the first result must be read before the second call
// replaces its lines.
TEST(FlatInterface, BatchTranscription) {
  const int32_t handle = load();
  std::vector<float> audio(48000, 0.5f);
  transcript_t* first = nullptr;
  ASSERT_EQ(larkspur_transcribe_without_streaming(handle, audio.data(), audio.size(), 48000, 0, &first), 0);
  ASSERT_EQ(first->line_count, 1u);
  EXPECT_TRUE(first->lines[0].is_complete);
  EXPECT_STRNE(first->lines[0].text, "");
  transcript_t* second = nullptr;
  ASSERT_EQ(larkspur_transcribe_without_streaming(handle, audio.data(), 16000, 16000, 0, &second), 0);
  EXPECT_EQ(second, first);
  EXPECT_EQ(second->line_count, 1u);  // earlier lines discarded
  larkspur_free_transcriber(handle);
}

// Regression: a call must not use a transcriber that another thread frees meanwhile; each
// call holds shared ownership until it returns.
TEST(FlatInterface, CallRacingAFreeKeepsItsTranscriberAlive) {
  // The delay before the free grows from 2 ms to 6 ms over the rounds, so the free lands at
  // different points of the worker's calls.
  for (int round = 0; round < 5; ++round) {
    const int32_t handle = load();
    const int32_t stream = larkspur_create_stream(handle, 0);
    // This assertion has to come before the thread starts: a failed ASSERT returns from the test,
    // and destroying a thread that was not joined ends the process.
    ASSERT_EQ(larkspur_start_stream(handle, stream), 0);
    std::atomic<bool> go{false};
    std::atomic<int> unexpected{0};
    std::thread worker([&] {
      std::vector<float> audio(8000, 0.5f);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        int32_t code = larkspur_transcribe_add_audio_to_stream(handle, stream, audio.data(), audio.size(), 16000, 0);
        // Both results are right: 0 when the call found the handle before the free, -2 when it
        // came after. Anything else counts as a failure.
        if (code != 0 && code != -2) ++unexpected;
        transcript_t* t = nullptr;
        // The transcript is never read here, because the other thread may free the transcriber as
        // soon as this call returns.
        code = larkspur_transcribe_stream(handle, stream, 1, &t);
        if (code != 0 && code != -2) ++unexpected;
        // Handles are not reused, so after one -2 no later call could succeed.
        if (code == -2) break;
      }
    });
    go.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + round));
    larkspur_free_transcriber(handle);
    // The worker captures locals of this round by reference, so it must end before they go out of
    // scope and before the counter is judged.
    worker.join();
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(larkspur_create_stream(handle, 0), -2);
  }
}

}  // namespace
