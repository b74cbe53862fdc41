// VoiceClone's recording and search rules on a scripted clip extraction, and its
// microphone on a fake one.
#include "larkspur/voice/voice_clone.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "larkspur/voice/asset_downloader.h"
#include "testing/tts_test_support.h"

namespace larkspur::voice {
namespace {

using quillet::platform::AudioBuffer;
using quillet::platform::AudioFormat;
using quillet::platform::Executor;
using quillet::platform::InputHandler;
using quillet::platform::Status;
using testing::expectError;

// The scripted extraction: records what it is asked and answers as the test says.
struct Extraction {
  // The extraction may run on the capture queue while the test's own thread waits in
  // fromMicrophone.
  std::mutex lock;
  std::vector<std::pair<size_t, int32_t>> calls;  // samples, rate
  std::vector<float> firstSamples;                // of the latest call
  // The option's text as it was passed; a call without that option adds nothing.
  std::vector<std::string> minimums;
  int32_t result = 0;
  // Counted from one: this call and later ones find a clip. The default is out of reach, so no
  // search succeeds until a test sets it.
  size_t clipAfterCalls = std::numeric_limits<size_t>::max();
  float speechSeconds = 1.25f;
};
// scriptedExtract is a free function with no object to carry its script, so the fixture publishes
// its own here for as long as it lives.
Extraction* g_extraction = nullptr;

int32_t scriptedExtract(const float* audio, uint64_t count, int32_t rate, int32_t, const larkspur_option_t* options,
                        uint64_t optionCount, CoreSpeechClip* out) {
  Extraction& e = *g_extraction;
  std::lock_guard guard(e.lock);
  e.calls.emplace_back(count, rate);
  e.firstSamples.assign(audio, audio + std::min<uint64_t>(count, 8));
  for (uint64_t i = 0; i < optionCount; ++i)
    if (std::string(options[i].name) == "minimum_speech_seconds") e.minimums.push_back(options[i].value);
  *out = CoreSpeechClip{};
  // The speech length is the second float of clipTiming. It is filled in without a clip too,
  // because progress reports it after each successful search.
  std::memcpy(out->clipTiming + sizeof(float), &e.speechSeconds, sizeof(float));
  // The call is logged by now, so a refused one counts as well.
  if (e.result < 0) return e.result;
  if (e.calls.size() >= e.clipAfterCalls) {
    // Nothing here frees this array; it is handed over to the receiver.
    out->samples = static_cast<float*>(std::malloc(3 * sizeof(float)));
    out->samples[0] = out->samples[1] = out->samples[2] = 0.5f;
    out->sampleCount = 3;
    out->found = 1;
  }
  return 0;
}

// A microphone that delivers scripted blocks of interleaved stereo from the capture queue.
class FakeMicrophone final : public quillet::platform::MicrophoneBackend {
 public:
  // With 0 frames it opens and starts but delivers nothing, which suits the tests that run into
  // their limit.
  explicit FakeMicrophone(std::shared_ptr<std::atomic<int>> closes, size_t frames = 0)
      : closes_(std::move(closes)), frames_(frames) {}
  Status open(AudioFormat* format) override {
    format->sampleRate = 16000;
    format->channels = 2;
    return Status::success();
  }
  Status startIO(Executor& queue, InputHandler onInput) override {
    // Deliveries are whole blocks of 1000 frames: 9000 makes nine, and 9500 would make ten.
    for (size_t sent = 0; sent < frames_; sent += 1000) {
      // The handler is copied into each task, since the tasks may run after startIO has returned.
      queue.post([onInput] {
        std::vector<float> block(2000);
        // The two channels differ, so a sample taken from the second would show as 0.9.
        for (size_t i = 0; i < block.size(); ++i) block[i] = i % 2 ? 0.9f : 0.1f;
        onInput({AudioBuffer{block.data(), block.size() * sizeof(float), 2}});
      });
    }
    return Status::success();
  }
  void close() override { ++*closes_; }

 private:
  // Shared with the test, which reads the count after the backend is gone.
  std::shared_ptr<std::atomic<int>> closes_;
  size_t frames_;
};

class VoiceCloneRules : public ::testing::Test {
 protected:
  VoiceCloneRules() {
    g_extraction = &extraction_;
    CoreFunctions core = linkedCoreFunctions();
    // Just the extraction is replaced; the other core functions stay the linked ones.
    core.extractSpeechClip = scriptedExtract;
    api_ = std::make_shared<LarkspurAPI>(core);
    // Clips of 4 s with at least 2 s of speech. The script ignores the handle 7.
    clone_ = VoiceClone::create(7, 4.0f, 2.0f, api_);
  }
  ~VoiceCloneRules() override { g_extraction = nullptr; }

  // A virtual clock: every sleep moves it on.
  Pacing virtualPacing() {
    // Both functions share one counter, so copies of the Pacing agree on the time. A limit of 20 s
    // passes in 400 sleeps of 50 ms without any real waiting.
    auto now = std::make_shared<std::atomic<int64_t>>(0);
    return Pacing{[now] { return Pacing::Duration(now->load()); }, [now](Pacing::Duration d) { *now += d.count(); }};
  }

  Extraction extraction_;
  std::shared_ptr<const LarkspurAPI> api_;
  std::shared_ptr<VoiceClone> clone_;
};

TEST_F(VoiceCloneRules, SearchesEveryQuarterSecondOfInputAndStopsOnceReady) {
  std::vector<std::pair<double, double>> progress;
  int ready = 0;
  clone_->onProgress([&](double recorded, double speech) { progress.emplace_back(recorded, speech); });
  clone_->onReady([&] { ++ready; });
  const std::vector<float> block(1000, 0.1f);
  // A quarter second is 4000 samples, so the fourth block searches and the last three, 3000
  // samples, stay below the next threshold.
  for (int i = 0; i < 7; ++i) clone_->addAudio(block, 16000);
  ASSERT_EQ(extraction_.calls.size(), 1u);  // after the fourth block
  EXPECT_EQ(extraction_.calls[0], std::make_pair(size_t{4000}, 16000));
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_DOUBLE_EQ(progress[0].first, 0.25);
  EXPECT_DOUBLE_EQ(progress[0].second, 1.25);
  EXPECT_DOUBLE_EQ(clone_->speechSeconds(), 1.25);

  // Ignored: nothing at all, a rate of 0 or less.
  clone_->addAudio({}, 16000);
  clone_->addAudio(block, 0);
  clone_->addAudio(block, -8000);
  EXPECT_DOUBLE_EQ(clone_->recordedSeconds(), 7000.0 / 16000);

  // Another rate drops what came at the old one.
  const std::vector<float> fast(12000, 0.2f);
  clone_->addAudio(fast, 48000);
  EXPECT_DOUBLE_EQ(clone_->recordedSeconds(), 0.25);
  EXPECT_EQ(extraction_.calls.back(), std::make_pair(size_t{12000}, 48000));

  // Makes the very next search the first to find a clip.
  extraction_.clipAfterCalls = extraction_.calls.size() + 1;
  clone_->addAudio(fast, 48000);
  EXPECT_TRUE(clone_->isReady());
  EXPECT_EQ(ready, 1);
  EXPECT_EQ(clone_->audio(), (std::vector<float>{0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(clone_->transcript(), std::nullopt);
  int late = 0;
  clone_->onReady([&] { ++late; });  // runs at once
  EXPECT_EQ(late, 1);
  const size_t calls = extraction_.calls.size();
  clone_->addAudio(fast, 48000);
  EXPECT_EQ(extraction_.calls.size(), calls);
  // Two blocks of 12000 samples at 48000 Hz were counted; the one sent after the clip was not.
  EXPECT_DOUBLE_EQ(clone_->recordedSeconds(), 0.5);

  clone_->reset();
  EXPECT_FALSE(clone_->isReady());
  EXPECT_EQ(clone_->audio(), std::nullopt);
  EXPECT_DOUBLE_EQ(clone_->speechSeconds(), 0);
  // sampleRate() does not follow the input, which last came at 48000.
  EXPECT_EQ(clone_->sampleRate(), 16000);
}

TEST_F(VoiceCloneRules, KeepsTheLastThirtySecondsButCountsAllInput) {
  const std::vector<float> second(16000, 0.1f);
  // Each block is longer than a quarter second and so searches by itself, which makes the latest
  // call show how much is kept.
  for (int i = 0; i < 45; ++i) clone_->addAudio(second, 16000);
  EXPECT_DOUBLE_EQ(clone_->recordedSeconds(), 45);
  EXPECT_EQ(extraction_.calls.back().first, 30u * 16000);
  // A clip longer than 15 s keeps two clips' worth.
  auto longClip = VoiceClone::create(7, 20.0f, 2.0f, api_);
  for (int i = 0; i < 45; ++i) longClip->addAudio(second, 16000);
  EXPECT_EQ(extraction_.calls.back().first, 40u * 16000);
}

TEST_F(VoiceCloneRules, TheMicrophoneFeedsItsFirstChannelInBlocksAndStops) {
  auto closes = std::make_shared<std::atomic<int>>(0);
  // 9000 frames fill two capture blocks, and the 808 left over never reach addAudio.
  clone_->microphone([closes] { return std::make_unique<FakeMicrophone>(closes, 9000); });
  extraction_.clipAfterCalls = 2;
  // Runs on the real clock: the blocks arrive on the capture queue while this call polls, and the
  // clip ends it long before 20 s.
  const std::vector<float> clip = clone_->fromMicrophone(20);
  EXPECT_EQ(clip, (std::vector<float>{0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(*closes, 1);
  // Two blocks of 4096 frames reached the search, each a search of its own; channel 0 only.
  ASSERT_EQ(extraction_.calls.size(), 2u);
  EXPECT_EQ(extraction_.calls[0], std::make_pair(size_t{4096}, 16000));
  EXPECT_EQ(extraction_.calls[1], std::make_pair(size_t{8192}, 16000));
  EXPECT_EQ(extraction_.firstSamples, std::vector<float>(8, 0.1f));
  // Ready already: the microphone starts and stops, and the clip comes back.
  EXPECT_EQ(clone_->fromMicrophone(20), clip);
  EXPECT_EQ(*closes, 2);
}

TEST_F(VoiceCloneRules, EndsWithoutSpeechOrWithTheExtractionsLastError) {
  auto closes = std::make_shared<std::atomic<int>>(0);
  clone_->microphone([closes] { return std::make_unique<FakeMicrophone>(closes); }).pacing(virtualPacing());
  clone_->addAudio(std::vector<float>(1000, 0.1f), 16000);  // too little for a search of its own
  // Each limit leads to exactly one final search of the 1000 samples. 2.5 shows that the message
  // rounds down, and 0 that the search happens without a single sleep.
  for (double seconds : {20.0, 2.5, 0.0}) {
    const std::string whole = std::to_string(static_cast<int>(seconds));
    expectError([&] { clone_->fromMicrophone(seconds); }, LarkspurError::Kind::custom,
                "No speech detected in " + whole + "s of recording. Try again somewhere quieter.");
  }
  EXPECT_EQ(extraction_.minimums, (std::vector<std::string>{"0", "0", "0"}));  // the final searches
  EXPECT_EQ(*closes, 3);
  // A synthesizer closed meanwhile: the core's refusal is what the call ends with.
  extraction_.result = -2;
  expectError([&] { clone_->fromMicrophone(1); }, LarkspurError::Kind::invalidHandle, "Invalid handle");
  for (double bad : {std::nan(""), -1.0, std::numeric_limits<double>::infinity()})
    expectError([&] { clone_->fromMicrophone(bad); }, LarkspurError::Kind::custom,
                "The recording limit must be a finite number of seconds, 0 or more.");
  std::stop_source stop;
  // Requested beforehand, so the first pass of the loop ends the call: the limit of 5 s has not
  // been reached then.
  stop.request_stop();
  EXPECT_THROW(clone_->fromMicrophone(5, stop.get_token()), CancellationError);
}

}  // namespace
}  // namespace larkspur::voice
