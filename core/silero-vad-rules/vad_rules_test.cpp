// The detector's segmenting rules, run over a small stand-in model whose probability is
// the last sample of each hop (see tools/models/gen_vad.py). The shared model lives for
// the whole process, so this executable swaps in the stand-in before any detector exists.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <vector>

#include "silero-vad/voice_activity_detector.h"

namespace larkspur {
namespace {

const std::vector<unsigned char>& stand_in_model() {
  static const std::vector<unsigned char> bytes = [] {
    std::ifstream in(std::string(QUILLET_TEST_MODELS_DIR) + "/vad/vad.ort", std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
  }();
  return bytes;
}

class VadRules : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_FALSE(stand_in_model().empty());
    static const bool replaced =
        silero_vad_replace_model_bytes(stand_in_model().data(), stand_in_model().size());
    ASSERT_TRUE(replaced);
    ASSERT_TRUE(VoiceActivityDetector::shared_model().is_loaded());
  }

  // The defaults a transcriber stream uses.
  static VoiceActivityDetector make_default() {
    return VoiceActivityDetector(0.5f, 16, 512, 8192, 240000);
  }

  // One hop whose stand-in probability is `p` (samples of value p).
  static void feed(VoiceActivityDetector& vad, float p, int hops = 1) {
    std::vector<float> hop(512, p);
    for (int i = 0; i < hops; ++i) vad.process_audio(hop.data(), hop.size(), 16000);
  }
};

TEST_F(VadRules, OpensAtTheNinthVoicedHopWithItsLookBehind) {
  VoiceActivityDetector vad = make_default();
  vad.start();
  feed(vad, 1.0f, 8);
  EXPECT_TRUE(vad.segments.empty());  // 8/16 is not above 0.5
  feed(vad, 1.0f);
  ASSERT_EQ(vad.segments.size(), 1u);
  const VoiceActivitySegment& s = vad.segments[0];
  EXPECT_EQ(s.audio_data.size(), 4608u);
  EXPECT_FLOAT_EQ(s.start_time, 0.0f);
  EXPECT_FLOAT_EQ(s.end_time, 0.288f);
  EXPECT_FALSE(s.is_complete);
  EXPECT_TRUE(s.just_updated);
}

TEST_F(VadRules, ClosesAtTheEighthSilentHopWhichStaysInTheSegment) {
  VoiceActivityDetector vad = make_default();
  vad.start();
  feed(vad, 1.0f, 40);
  const size_t before = vad.segments[0].audio_data.size();
  feed(vad, 0.0f, 7);
  EXPECT_FALSE(vad.segments[0].is_complete);
  feed(vad, 0.0f);
  ASSERT_EQ(vad.segments.size(), 1u);
  EXPECT_TRUE(vad.segments[0].is_complete);
  EXPECT_EQ(vad.segments[0].audio_data.size(), before + 8 * 512);
  EXPECT_FLOAT_EQ(vad.segments[0].end_time, 48 * 512 / 16000.0f);
  feed(vad, 0.0f);
  EXPECT_FALSE(vad.segments[0].just_updated);
  EXPECT_EQ(vad.segments.size(), 1u);
}

TEST_F(VadRules, LengthRuleCutsAndTheNextSegmentOverlapsItsPredecessor) {
  VoiceActivityDetector vad = make_default();
  vad.start();
  // Samples of distinct values above 1 (probability 1) so that the overlap can be checked.
  std::vector<float> hop(512);
  int counter = 0;
  for (int h = 1; h <= 315; ++h) {
    for (float& x : hop) x = 1.0f + static_cast<float>(counter++ % 1009) / 1024.0f;
    vad.process_audio(hop.data(), hop.size(), 16000);
    if (h == 313) {
      ASSERT_EQ(vad.segments.size(), 1u);
      EXPECT_FALSE(vad.segments[0].is_complete);
      EXPECT_EQ(vad.segments[0].audio_data.size(), 160256u);
    }
  }
  ASSERT_EQ(vad.segments.size(), 2u);
  const VoiceActivitySegment& first = vad.segments[0];
  const VoiceActivitySegment& second = vad.segments[1];
  EXPECT_TRUE(first.is_complete);
  EXPECT_EQ(first.audio_data.size(), 160768u);
  EXPECT_EQ(second.audio_data.size(), 8192u);
  EXPECT_TRUE(std::equal(second.audio_data.begin(), second.audio_data.begin() + 7680,
                         first.audio_data.end() - 7680));
  EXPECT_LT(second.start_time, first.end_time);
}

TEST_F(VadRules, ThresholdZeroOpensAtOnceAndOnlyStopEndsIt) {
  VoiceActivityDetector vad(0.0f, 16, 512, 8192, 240000);
  vad.start();
  std::vector<float> audio(1000, 0.0f);
  vad.process_audio(audio.data(), audio.size(), 16000);
  ASSERT_EQ(vad.segments.size(), 1u);
  EXPECT_EQ(vad.pending_audio.size(), 488u);
  feed(vad, 0.0f, 600);  // far past the length limit
  EXPECT_EQ(vad.segments.size(), 1u);
  EXPECT_FALSE(vad.segments[0].is_complete);

  VoiceActivityDetector short_one(0.0f, 16, 512, 8192, 240000);
  short_one.start();
  short_one.process_audio(audio.data(), audio.size(), 16000);
  short_one.stop();
  ASSERT_EQ(short_one.segments.size(), 1u);
  EXPECT_TRUE(short_one.segments[0].is_complete);
  EXPECT_EQ(short_one.segments[0].audio_data.size(), 512u);
  EXPECT_FLOAT_EQ(short_one.segments[0].end_time, 0.032f);
  EXPECT_FALSE(short_one.is_active);
}

TEST_F(VadRules, NoLengthLimitMeansOnlySilenceEndsASegment) {
  VoiceActivityDetector vad(0.5f, 16, 512, 8192, 0);
  vad.start();
  feed(vad, 1.0f, 700);
  ASSERT_EQ(vad.segments.size(), 1u);
  EXPECT_FALSE(vad.segments[0].is_complete);
}

TEST_F(VadRules, InactiveDetectorDropsAudioAndFlushClosesOpenSegment) {
  VoiceActivityDetector vad = make_default();
  feed(vad, 1.0f, 20);  // never started
  EXPECT_TRUE(vad.segments.empty());
  EXPECT_TRUE(vad.pending_audio.empty());
  EXPECT_EQ(vad.samples_processed, 0u);

  vad.start();
  feed(vad, 1.0f, 20);
  vad.deactivate();
  feed(vad, 1.0f, 5);  // dropped: the segment stays open and does not grow
  const size_t held = vad.segments[0].audio_data.size();
  EXPECT_FALSE(vad.segments[0].is_complete);
  vad.flush(nullptr, 0, 16000);
  EXPECT_TRUE(vad.segments[0].is_complete);
  EXPECT_EQ(vad.segments[0].audio_data.size(), held);

  // flush with audio feeds it first, then closes.
  vad.start();
  EXPECT_TRUE(vad.segments.empty());
  feed(vad, 1.0f, 20);
  vad.deactivate();
  const size_t held_again = vad.segments[0].audio_data.size();
  std::vector<float> tail(512 * 2, 1.0f);
  vad.flush(tail.data(), tail.size(), 16000);
  EXPECT_EQ(vad.segments[0].audio_data.size(), held_again + 2 * 512);
  EXPECT_TRUE(vad.segments[0].is_complete);
  EXPECT_FALSE(vad.is_active);
}

TEST_F(VadRules, ClearingCompletedAudioLeavesTheOpenSegment) {
  VoiceActivityDetector vad = make_default();
  vad.start();
  feed(vad, 1.0f, 30);
  feed(vad, 0.0f, 30);
  feed(vad, 1.0f, 30);
  ASSERT_EQ(vad.segments.size(), 2u);
  vad.clear_completed_segment_audio_data();
  EXPECT_TRUE(vad.segments[0].audio_data.empty());
  EXPECT_GT(vad.segments[0].end_time, 0.0f);
  EXPECT_FALSE(vad.segments[1].audio_data.empty());
}

TEST_F(VadRules, ResampledInputIsSteppedAt16kHz) {
  VoiceActivityDetector vad = make_default();
  vad.start();
  std::vector<float> audio(48000, 1.0f);  // one second at 48 kHz
  vad.process_audio(audio.data(), audio.size(), 48000);
  EXPECT_EQ(vad.samples_processed + vad.pending_audio.size(), 16000u);
  EXPECT_EQ(vad.samples_processed % 512, 0u);
}

TEST_F(VadRules, NotANumberCountsAsSilence) {
  VoiceActivityDetector vad = make_default();
  vad.start();
  feed(vad, std::numeric_limits<float>::quiet_NaN(), 20);
  EXPECT_TRUE(vad.segments.empty());
}

TEST_F(VadRules, SpeechFlagAtExactlyHalf) {
  SileroVad& model = VoiceActivityDetector::shared_model();
  SileroVadState state = model.make_state();
  std::vector<float> window(512, 0.5f);
  float p = -1.0f;
  int speech = -1;
  ASSERT_TRUE(model.predict(state, window, &p, &speech));
  EXPECT_FLOAT_EQ(p, 0.5f);
  EXPECT_EQ(speech, 1);
  ASSERT_TRUE(model.predict(state, window, nullptr, nullptr));
}

TEST_F(VadRules, ConfigurationsOutsideTheModelAreRefused) {
  struct Case { int window; int hop; size_t look_behind; };
  const Case cases[] = {{0, 512, 8192}, {16, 0, 8192}, {16, 513, 8192}, {16, -4, 8192},
                        {16, 512, 511}};
  for (const Case& c : cases) {
    EXPECT_THROW(VoiceActivityDetector(0.5f, c.window, c.hop, c.look_behind, 240000),
                 std::invalid_argument)
        << c.window << " " << c.hop << " " << c.look_behind;
  }
  VoiceActivityDetector small_hop(0.5f, 4, 160, 160, 0);  // a short hop is padded
  small_hop.start();
  std::vector<float> audio(1600, 1.0f);
  small_hop.process_audio(audio.data(), audio.size(), 16000);
  EXPECT_EQ(small_hop.samples_processed, 1600u);
}

// Regression: detectors of two streams ("me" and "them") fed in turn must not pass
// recurrent state or context to each other; only the model session is shared.
TEST_F(VadRules, DetectorStateIsNotSharedBetweenStreams) {
  VoiceActivityDetector me = make_default();
  VoiceActivityDetector them = make_default();
  me.start();
  them.start();
  for (int i = 0; i < 20; ++i) {
    feed(me, -1.0f);    // charges me's state and context
    feed(them, 0.0f);   // silence: probability 0 with a clean state
  }
  EXPECT_TRUE(them.segments.empty());
  for (float p : them.probabilities) EXPECT_EQ(p, 0.0f);
  // me's own state does carry over from hop to hop.
  feed(me, 0.0f);
  EXPECT_EQ(me.probabilities[static_cast<size_t>((me.probability_index + 15) % 16)], 1.0f);
}

}  // namespace
}  // namespace larkspur
