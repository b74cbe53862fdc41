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
#include "testing/pulse_server.h"
#include "testing/speech_on_pulse.h"
#include "testing/spoken_audio.h"
#include "testing/tts_test_support.h"

namespace larkspur::voice {
namespace {

using namespace std::chrono_literals;
using quillet::platform::testing::PrivatePulseServer;
using testing::expectError;
using testing::idsOf;
using testing::heardTones;
using testing::SpeechOnPulse;
using testing::synthesisSet;

// Covers both ways of speaking in one recording, so the order across them is checked too. say()
// returns only when its utterances are finished, which puts "ab" and "cd" ahead of the streamed
// reply.
TEST_F(SpeechOnPulse, SaysTextAndAStreamedReplyInOrderOnTheDefaultSink) {
  const pid_t recorder = record(PrivatePulseServer::kSinkName, file("heard.raw"));
  TextToSpeech tts;
  tts.modelsFrom(synthesisSet()).load();
  tts.say("Ab. Cd.");
  auto chunks = tts.chunks();
  // The text is pushed from a second thread while this one plays chunks as they arrive. "Gh" is
  // split across two pushes and must still come out as one utterance; "Ij" has no full stop, so
  // the end of the input has to release it.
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
  // The default sink is recorded as well, to show that nothing leaks into it while the second one
  // is in use.
  const pid_t first = record(PrivatePulseServer::kSinkName, file("first.raw"));
  TextToSpeech tts;
  tts.modelsFrom(synthesisSet()).load();
  tts.say("Kl. Mn.", devices[1].id, std::nullopt);
  EXPECT_EQ(heardTones(stopRecording(second, file("second.raw"))), idsOf({"kl", "mn"}));
  EXPECT_TRUE(heardTones(stopRecording(first, file("first.raw"))).empty());
  // The device is looked up on the playback queue, so this also checks that an error raised there
  // reaches the caller of say().
  expectError([&] { tts.say("Ab.", 4242u, std::nullopt); }, LarkspurError::Kind::custom,
              "Failed to start audio engine: No audio output device has the id 4242.");
}

TEST_F(SpeechOnPulse, ALostServerFailsTheUtteranceInsteadOfWaiting) {
  TextToSpeech tts;
  tts.modelsFrom(synthesisSet()).load();
  std::string alphabets;  // 104 phonemes: over five seconds of sound
  for (int i = 0; i < 4; ++i) alphabets += "abcdefghijklmnopqrstuvwxyz ";
  // say() blocks until the speech is over, so it runs on another thread while this one kills the
  // server.
  auto said = std::async(std::launch::async, [&] { tts.say(alphabets); });
  std::this_thread::sleep_for(500ms);  // it is playing
  server_.kill();
  // The bounded wait makes a hang show up as a failed assertion here; get() alone would block
  // along with it.
  ASSERT_EQ(said.wait_for(10s), std::future_status::ready);
  expectError([&] { said.get(); }, LarkspurError::Kind::custom,
              "The audio output was lost before the sound finished playing.");
}

TEST_F(SpeechOnPulse, ClonesFromTheMicrophoneWhileSpeechPlays) {
  // With the sink's monitor as default source, whatever is played into the sink is what the
  // microphone hears.
  ASSERT_EQ(server_.run({"pactl", "set-default-source", std::string(PrivatePulseServer::kSinkName) + ".monitor"}), 0);
  const std::string wav = file("speech.wav");
  if (!quillet::platform::testing::writeSpokenWav(
          "Hello, this is a recording of my voice for cloning, spoken slowly and clearly, to the end.", wav))
    GTEST_SKIP() << "espeak-ng and sox are needed";
  TextToSpeech tts;
  tts.modelsFrom(synthesisSet()).cloning(true).load();
  auto clone = tts.startCloning();
  std::vector<std::pair<double, double>> progress;
  clone->onProgress([&](double recorded, double speech) { progress.emplace_back(recorded, speech); });
  std::thread player([&] {
    // The delay gives fromMicrophone() on the main thread time to start recording before the
    // speech begins.
    std::this_thread::sleep_for(300ms);
    server_.run({"paplay", "-d", PrivatePulseServer::kSinkName, wav});
  });
  const std::vector<float> clip = clone->fromMicrophone(20);
  player.join();
  EXPECT_EQ(clip.size(), 64000u);  // four seconds at 16 kHz
  ASSERT_FALSE(progress.empty());
  // The second progress value is the speech heard so far, which must have reached at least two
  // seconds by the last report.
  EXPECT_GE(progress.back().second, 2.0);
  tts.cloneFrom(*clone);
  // The peak of the synthesized sound is compared with the root mean square of the clip, which
  // shows that the cloned audio reached the synthesizer. A clip alternating between 0.1 and -0.1,
  // for example, has a root mean square of 0.1, so the peak would have to be within 0.001 of that.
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
  // A simulated clock: it moves only when the code under test sleeps, and then by exactly the time
  // asked for, so the time limit passes without real waiting. Both functions hold the shared
  // counter, which therefore lives as long as either of them.
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  clone->pacing(Pacing{[now] { return Pacing::Duration(now->load()); }, [now](Pacing::Duration d) { *now += d.count(); }});
  // The limit of 2.5 seconds is deliberately not whole: the message must say "2s", cut down and
  // not rounded up to 3.
  expectError([&] { clone->fromMicrophone(2.5); }, LarkspurError::Kind::custom,
              "No speech detected in 2s of recording. Try again somewhere quieter.");
}

}  // namespace
}  // namespace larkspur::voice
