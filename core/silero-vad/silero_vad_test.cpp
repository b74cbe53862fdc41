// The compiled-in Silero model on synthetic speech from espeak-ng: speech is found where
// it is and nowhere in silence.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "silero-vad/voice_activity_detector.h"

namespace larkspur {
namespace {

constexpr float kRate = 16000.0f;

// espeak-ng speech as 16 kHz mono floats, made at test time.
std::vector<float> espeak_speech(const std::string& text) {
  char dir_template[] = "/tmp/silero-vad-test-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) return {};
  const std::string wav = std::string(dir) + "/speech.wav";
  const std::string raw = std::string(dir) + "/speech.raw";
  const std::string command = "espeak-ng -v en-us --stdout \"" + text +
                              "\" | sox -D -t wav - -r 16000 -c 1 -b 16 " + wav +
                              " && sox " + wav + " -t raw -e signed-integer -b 16 " + raw;
  std::vector<float> samples;
  if (std::system(command.c_str()) == 0) {
    std::ifstream in(raw, std::ios::binary);
    int16_t s = 0;
    while (in.read(reinterpret_cast<char*>(&s), sizeof s)) samples.push_back(s / 32768.0f);
  }
  std::remove(wav.c_str());
  std::remove(raw.c_str());
  rmdir(dir);
  return samples;
}

// Runs a fresh default detector over `audio` in 100 ms frames and stops it.
void run(VoiceActivityDetector& vad, const std::vector<float>& audio) {
  vad.start();
  for (size_t i = 0; i < audio.size(); i += 1600) {
    vad.process_audio(audio.data() + i, std::min<size_t>(1600, audio.size() - i), 16000);
  }
  vad.stop();
}

TEST(SileroVadModel, CompiledInBytesAreAnOrtFile) {
  ASSERT_GT(silero_vad_onnx_len, 8u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(silero_vad_onnx) + 4, 4), "ORTM");
  EXPECT_TRUE(VoiceActivityDetector::shared_model().is_loaded());
}

TEST(SileroVadModel, FindsEspeakSpeechAndNothingInSilence) {
  const std::vector<float> speech =
      espeak_speech("The quick brown fox jumps over the lazy dog. Meetings start at nine.");
  ASSERT_GT(speech.size(), 16000u);
  const size_t lead = 3 * 16000, tail = 3 * 16000;
  std::vector<float> audio(lead, 0.0f);
  audio.insert(audio.end(), speech.begin(), speech.end());
  audio.insert(audio.end(), tail, 0.0f);
  const float speech_start = lead / kRate;
  const float speech_end = (lead + speech.size()) / kRate;

  VoiceActivityDetector vad(0.5f, 16, 512, 8192, 240000);
  run(vad, audio);
  ASSERT_FALSE(vad.segments.empty());
  float covered = 0.0f;
  for (const VoiceActivitySegment& s : vad.segments) {
    EXPECT_TRUE(s.is_complete);
    // Segments lie over the speech, give or take the look-behind and the averaging window.
    EXPECT_GT(s.end_time, speech_start);
    EXPECT_LT(s.start_time, speech_end);
    EXPECT_GE(s.start_time, speech_start - 0.6f);
    EXPECT_LE(s.end_time, speech_end + 1.0f);
    covered += s.end_time - s.start_time;
  }
  EXPECT_GT(covered, 0.6f * (speech_end - speech_start));

  VoiceActivityDetector quiet(0.5f, 16, 512, 8192, 240000);
  run(quiet, std::vector<float>(10 * 16000, 0.0f));
  EXPECT_TRUE(quiet.segments.empty());
}

// Regression: two streams fed in turn ("me" speaking, "them" silent) must each see the
// probabilities they would see alone; only the model session is shared.
TEST(SileroVadModel, DetectorStateIsNotSharedBetweenStreams) {
  std::vector<float> speech = espeak_speech("Hello there, this is a test of two streams.");
  ASSERT_GT(speech.size(), 16000u);
  speech.resize(speech.size() / 512 * 512);
  std::vector<float> noise(speech.size());
  uint32_t seed = 12345;
  for (float& x : noise) {
    seed = seed * 1664525u + 1013904223u;
    x = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.2f;
  }
  auto last_probability = [](const VoiceActivityDetector& vad) {
    return vad.probabilities[static_cast<size_t>((vad.probability_index + vad.window_size - 1) %
                                                 vad.window_size)];
  };

  std::vector<float> alone;
  VoiceActivityDetector solo(0.5f, 16, 512, 8192, 240000);
  solo.start();
  for (size_t i = 0; i < speech.size(); i += 512) {
    solo.process_audio(speech.data() + i, 512, 16000);
    alone.push_back(last_probability(solo));
  }

  VoiceActivityDetector me(0.5f, 16, 512, 8192, 240000);
  VoiceActivityDetector them(0.5f, 16, 512, 8192, 240000);
  me.start();
  them.start();
  std::vector<float> together;
  for (size_t i = 0; i < speech.size(); i += 512) {
    them.process_audio(noise.data() + i, 512, 16000);
    me.process_audio(speech.data() + i, 512, 16000);
    together.push_back(last_probability(me));
  }
  EXPECT_EQ(together, alone);
  EXPECT_FALSE(me.segments.empty());
}

}  // namespace
}  // namespace larkspur
