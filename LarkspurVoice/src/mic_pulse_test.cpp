// The microphone transcriber end to end: a private PulseAudio daemon whose default source
// is the test sink's monitor, espeak-ng speech played into that sink, and the real core
// with the synthetic streaming model set.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>

#include "larkspur/voice/mic_transcriber.h"
#include "larkspur/voice/wav_reader.h"
#include "testing/pulse_server.h"

namespace larkspur::voice {
namespace {

using quillet::platform::testing::PrivatePulseServer;

// Polls every 10 ms until the condition holds or the limit runs out. The condition is tested
// before the clock, so it runs at least once.
template <typename F>
bool eventually(F&& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Counts samples above 0.01 in size, which leaves out silence and makes two recordings comparable
// by their amount of speech.
size_t loudSamples(const std::vector<float>& audio) {
  size_t n = 0;
  for (float s : audio) n += std::fabs(s) > 0.01f;
  return n;
}

class MicOnPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine without the daemon skips the test, while a failing command after this point is a
    // real failure.
    if (!server.start()) GTEST_SKIP() << "no private PulseAudio daemon: " << server.error();
    const std::string monitor = std::string(PrivatePulseServer::kSinkName) + ".monitor";
    ASSERT_EQ(server.run({"pactl", "set-default-source", monitor}), 0);
    speech = (std::filesystem::path(server.folder()) / "speech.wav").string();
    const std::string raw = (std::filesystem::path(server.folder()) / "raw.wav").string();
    ASSERT_EQ(server.run({"espeak-ng", "-v", "en-us", "-w", raw, "hello world from larkspur"}), 0);
    // Converts to 16 kHz mono, the rate the transcriber is asked for, so sample counts of the file
    // and of the capture can be compared directly. Dither is off to keep silence silent.
    ASSERT_EQ(server.run({"sox", "-D", raw, "-r", "16000", "-c", "1", "-b", "16", speech}), 0);
  }
  PrivatePulseServer server;
  std::string speech;
};

TEST_F(MicOnPulse, TranscribesWhatTheDaemonPlaysAndDropsMutedSpeech) {
  const WAVData wav = loadWAVFile(speech);
  ASSERT_EQ(wav.sampleRate, 16000);
  const size_t spoken = loudSamples(wav.audioData);
  ASSERT_GT(spoken, 4000u);

  const std::string models = std::string(QUILLET_TEST_MODELS_DIR) + "/streaming";
  auto mic = MicTranscriber::create(models, ModelArch::tinyStreaming, 0.5, 16000, 1, 1024,
                                    std::vector<TranscriberOption>{{"vad_threshold", "0"}});
  std::mutex mu;
  std::vector<TranscriptLine> lines;
  // Lines may arrive on another thread than the test's, so the list is guarded by the mutex.
  mic->onLine([&](const TranscriptLine& line) {
    std::lock_guard lock(mu);
    lines.push_back(line);
  });
  // Muting before start() means that not one sample can be fed early.
  mic->mute(true);
  mic->start();
  ASSERT_TRUE(mic->isListening());

  // Muted: the speech is captured and thrown away.
  ASSERT_EQ(server.run({"paplay", "-d", PrivatePulseServer::kSinkName, speech}), 0);
  const uint64_t mutedAfterPlay = mic->samplesMuted();
  // 8000 samples are half a second at 16 kHz.
  ASSERT_TRUE(eventually([&] { return mic->samplesMuted() >= mutedAfterPlay + 8000; }));  // the tail has passed
  EXPECT_EQ(mic->samplesFed(), 0u);
  EXPECT_GE(mic->samplesMuted(), wav.audioData.size());

  mic->mute(false);
  const uint64_t fedBefore = mic->samplesFed();
  ASSERT_EQ(server.run({"paplay", "-d", PrivatePulseServer::kSinkName, speech}), 0);
  ASSERT_TRUE(eventually([&] { return mic->samplesFed() >= fedBefore + wav.audioData.size() + 8000; }));
  // stop() hands over what is still waiting before it returns, so lines and counters are final
  // below.
  mic->stop();
  EXPECT_FALSE(mic->isListening());

  std::lock_guard lock(mu);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().text, "hello world from larkspur");
  // The stream heard the unmuted speech once (resampled twice on the way), never the muted one.
  size_t heard = 0;
  for (const auto& line : lines) heard += line.audioData ? loudSamples(*line.audioData) : 0;
  // One playback should give about the spoken amount. If the muted one had also been heard, it
  // would be near twice that, above the limit of one and a half.
  EXPECT_GT(heard, spoken / 2);
  EXPECT_LT(heard, spoken * 3 / 2);
  const double streamed = mic->stream()->streamTime();
  // The tolerance of 16 samples is one millisecond.
  EXPECT_NEAR(streamed * 16000, double(mic->samplesFed()), 16);
  mic->close();
}

}  // namespace
}  // namespace larkspur::voice
