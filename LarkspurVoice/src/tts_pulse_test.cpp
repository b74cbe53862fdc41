// Speech synthesis and voice cloning on a private PulseAudio daemon: what TextToSpeech says is
// recorded back from the null sink's monitor, and VoiceClone records espeak-ng speech played
// into that sink.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "larkspur/voice/text_to_speech.h"
#include "larkspur/voice/voice_clone.h"
#include "quillet/platform/recording_streams.h"
#include "spoken_audio.h"
#include "testing/pulse_server.h"
#include "testing/tts_test_support.h"

namespace larkspur::voice {
namespace {

using namespace std::chrono_literals;
using quillet::platform::testing::PrivatePulseServer;
using testing::expectError;
using testing::kToneRate;
using testing::letter_ids;
using testing::synthesisSet;
using testing::toneHz;

// The tones of a recording at 24 kHz, in order: the loudest of the set's 26 frequencies in
// each 25 ms window, kept where it lasts a few windows.
std::vector<int64_t> heardTones(const std::vector<float>& audio) {
  const size_t window = 600, step = 150;
  std::vector<int64_t> perWindow;
  for (size_t at = 0; at + window <= audio.size(); at += step) {
    double energy = 0;
    for (size_t n = 0; n < window; ++n) energy += double(audio[at + n]) * audio[at + n];
    int64_t best = 0;
    double bestPower = 0;
    if (std::sqrt(energy / window) > 0.05) {
      for (int64_t id = 1; id <= 26; ++id) {
        const double w = 2 * M_PI * toneHz(id) / kToneRate;
        double re = 0, im = 0;
        for (size_t n = 0; n < window; ++n) {
          re += audio[at + n] * std::cos(w * n);
          im += audio[at + n] * std::sin(w * n);
        }
        if (re * re + im * im > bestPower) bestPower = re * re + im * im, best = id;
      }
    }
    perWindow.push_back(best);
  }
  std::vector<int64_t> tones;
  for (size_t i = 0; i < perWindow.size();) {
    size_t j = i;
    while (j < perWindow.size() && perWindow[j] == perWindow[i]) ++j;
    if (perWindow[i] != 0 && j - i >= 3 && (tones.empty() || tones.back() != perWindow[i])) tones.push_back(perWindow[i]);
    i = j;
  }
  return tones;
}

std::vector<int64_t> idsOf(std::initializer_list<const char*> words) {
  std::vector<int64_t> ids;
  for (const char* w : words) {
    for (int64_t id : letter_ids(w)) ids.push_back(id);
  }
  return ids;
}

class SpeechOnPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.start()) GTEST_SKIP() << "no private PulseAudio daemon: " << server_.error();
  }

  // Records a sink's monitor at 24 kHz mono into a file until stopRecording().
  pid_t record(const std::string& sink, const std::string& file) {
    const pid_t pid = server_.spawn({"parecord", "--raw", "--format=float32le", "--rate=24000", "--channels=1", "-d",
                                     sink + ".monitor", file});
    recorders_ += 1;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    std::vector<quillet::platform::RecordingStream> streams;
    while (std::chrono::steady_clock::now() < deadline) {
      if (quillet::platform::listRecordingStreams(&streams).ok() && streams.size() >= recorders_) break;
      std::this_thread::sleep_for(20ms);
    }
    return pid;
  }

  static std::vector<float> stopRecording(pid_t pid, const std::string& file) {
    std::this_thread::sleep_for(300ms);  // the tail reaches the recorder
    PrivatePulseServer::stopProcess(pid);
    std::ifstream in(file, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
  }

  std::string file(const char* name) const { return server_.folder() + "/" + name; }

  PrivatePulseServer server_;
  size_t recorders_ = 0;
};

TEST_F(SpeechOnPulse, SaysTextAndAStreamedReplyInOrderOnTheDefaultSink) {
  const pid_t recorder = record(PrivatePulseServer::kSinkName, file("heard.raw"));
  TextToSpeech tts;
  tts.modelsFrom(synthesisSet()).load();
  tts.say("Ab. Cd.");
  auto chunks = tts.chunks();
  std::thread producer([&] {
    tts.pushText("Ef. G");
    tts.pushText("h. Ij");
    tts.endInput();
  });
  while (auto chunk = chunks->next()) tts.play(*chunk);
  producer.join();
  EXPECT_EQ(heardTones(stopRecording(recorder, file("heard.raw"))), idsOf({"ab", "cd", "ef", "gh", "ij"}));
}

TEST_F(SpeechOnPulse, AChosenSinkHearsOnlyWhatIsSentToIt) {
  ASSERT_EQ(server_.run({"pactl", "load-module", "module-null-sink", "sink_name=second", "norewinds=1",
                         "sink_properties=device.description=SecondOutput"}),
            0);
  const auto devices = TextToSpeech::getAudioOutputDevices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].name, "QuilletTestOutput");
  EXPECT_EQ(devices[1].name, "SecondOutput");
  const pid_t second = record("second", file("second.raw"));
  const pid_t first = record(PrivatePulseServer::kSinkName, file("first.raw"));
  TextToSpeech tts;
  tts.modelsFrom(synthesisSet()).load();
  tts.say("Kl. Mn.", devices[1].id, std::nullopt);
  EXPECT_EQ(heardTones(stopRecording(second, file("second.raw"))), idsOf({"kl", "mn"}));
  EXPECT_TRUE(heardTones(stopRecording(first, file("first.raw"))).empty());
  expectError([&] { tts.say("Ab.", 4242u, std::nullopt); }, LarkspurError::Kind::custom,
              "Failed to start audio engine: No audio output device has the id 4242.");
}

TEST_F(SpeechOnPulse, ALostServerFailsTheUtteranceInsteadOfWaiting) {
  TextToSpeech tts;
  tts.modelsFrom(synthesisSet()).load();
  std::string alphabets;  // 104 phonemes: over five seconds of sound
  for (int i = 0; i < 4; ++i) alphabets += "abcdefghijklmnopqrstuvwxyz ";
  auto said = std::async(std::launch::async, [&] { tts.say(alphabets); });
  std::this_thread::sleep_for(500ms);  // it is playing
  server_.kill();
  ASSERT_EQ(said.wait_for(10s), std::future_status::ready);
  expectError([&] { said.get(); }, LarkspurError::Kind::custom,
              "The audio output was lost before the sound finished playing.");
}

TEST_F(SpeechOnPulse, ClonesFromTheMicrophoneWhileSpeechPlays) {
  ASSERT_EQ(server_.run({"pactl", "set-default-source", std::string(PrivatePulseServer::kSinkName) + ".monitor"}), 0);
  const std::string wav = file("speech.wav");
  if (!quillet::testing::writeSpokenWav(
          "Hello, this is a recording of my voice for cloning, spoken slowly and clearly, to the end.", wav))
    GTEST_SKIP() << "espeak-ng and sox are needed";
  TextToSpeech tts;
  tts.modelsFrom(synthesisSet()).cloning(true).load();
  auto clone = tts.startCloning();
  std::vector<std::pair<double, double>> progress;
  clone->onProgress([&](double recorded, double speech) { progress.emplace_back(recorded, speech); });
  std::thread player([&] {
    std::this_thread::sleep_for(300ms);
    server_.run({"paplay", "-d", PrivatePulseServer::kSinkName, wav});
  });
  const std::vector<float> clip = clone->fromMicrophone(20);
  player.join();
  EXPECT_EQ(clip.size(), 64000u);  // four seconds at 16 kHz
  ASSERT_FALSE(progress.empty());
  EXPECT_GE(progress.back().second, 2.0);
  tts.cloneFrom(*clone);
  float level = 0;
  for (float v : tts.synthesize("abc").samples) level = std::max(level, std::fabs(v));
  double sum = 0;
  for (float v : clip) sum += double(v) * v;
  EXPECT_NEAR(level, std::sqrt(sum / clip.size()), 1e-3);
}

TEST_F(SpeechOnPulse, ASilentMicrophoneEndsWithNoSpeechNamingWholeSeconds) {
  TextToSpeech tts;
  tts.modelsFrom(synthesisSet()).cloning(true).load();
  auto clone = tts.startCloning();
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  clone->pacing(Pacing{[now] { return Pacing::Duration(now->load()); }, [now](Pacing::Duration d) { *now += d.count(); }});
  expectError([&] { clone->fromMicrophone(2.5); }, LarkspurError::Kind::custom,
              "No speech detected in 2s of recording. Try again somewhere quieter.");
}

}  // namespace
}  // namespace larkspur::voice
