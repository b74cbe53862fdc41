/*
 * Feeds made-up audio of constant level to the segmenter and checks where phrases start, end and
 * get dropped. Because the level of a frame is known exactly, the tests can sit just above and
 * just below a limit. They also follow the noise floor from frame to frame and check that the size
 * of the pushed pieces has no effect on the result.
 */
#include "quillet/phrase_segmenter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace quillet {
namespace {

// The expected times and sizes below rest on this length: 480 samples at 16 kHz are 0.03 s.
constexpr std::size_t kFrame = 480;

// Frames of constant level: a frame of value v has an RMS level of |v|.
void add_frames(std::vector<float>& audio, std::size_t frames, float level) {
  audio.insert(audio.end(), frames * kFrame, level);
}

// Collects phrases together with the frame index seen inside the callback. The lambda holds this,
// so a Recorder must stay where it was built. The segmenter comes last because its callback writes
// to the two vectors, which are therefore built before it and destroyed after it.
struct Recorder {
  std::vector<SpeechPhrase> phrases;
  std::vector<std::int64_t> closed_at_frame;
  PhraseSegmenter segmenter{[this](SpeechPhrase p) {
    phrases.push_back(std::move(p));
    closed_at_frame.push_back(segmenter.frame_index());
  }};
};

TEST(PhraseSegmenterTest, ProcessesOnlyWholeFrames) {
  Recorder r;
  // One sample short of a frame: it counts in seconds() but not in frame_index().
  std::vector<float> audio(479, 0.0f);
  r.segmenter.push(audio);
  EXPECT_EQ(r.segmenter.frame_index(), 0);
  EXPECT_DOUBLE_EQ(r.segmenter.seconds(), 479.0 / 16000.0);
  r.segmenter.push(std::vector<float>{0.0f});
  EXPECT_EQ(r.segmenter.frame_index(), 1);
  EXPECT_DOUBLE_EQ(r.segmenter.seconds(), 480.0 / 16000.0);
}

TEST(PhraseSegmenterTest, SpeechThresholdAndNoiseFloor) {
  // 3.2 x 0.004 = 0.0128 is the threshold of a fresh segmenter.
  Recorder quiet;
  std::vector<float> frame;
  add_frames(frame, 1, 0.012f);
  // 0.012 lies under the threshold of 0.0128, so the frame is silence and feeds the floor.
  quiet.segmenter.push(frame);
  EXPECT_NE(quiet.segmenter.noise_floor(), 0.004f) << "a silent frame moves the floor";

  Recorder loud;
  frame.clear();
  // 0.013 lies just over the threshold, so the floor must stay exactly as it was.
  add_frames(frame, 1, 0.013f);
  loud.segmenter.push(frame);
  EXPECT_EQ(loud.segmenter.noise_floor(), 0.004f) << "a speech frame leaves the floor alone";

  // Digital silence decays the floor by 0.995 a frame and never opens a phrase; the
  // threshold then stays at 0.01.
  Recorder silence;
  std::vector<float> zeros;
  // 0.004 x 0.995^2000 is about 1.8e-7, far enough down for the fixed minimum to be in force.
  add_frames(zeros, 2000, 0.0f);
  silence.segmenter.push(zeros);
  silence.segmenter.flush();
  EXPECT_TRUE(silence.phrases.empty());
  EXPECT_LT(silence.segmenter.noise_floor(), 1e-6f);
  float floor = silence.segmenter.noise_floor();
  zeros.assign(kFrame, 0.0f);
  silence.segmenter.push(zeros);
  EXPECT_FLOAT_EQ(silence.segmenter.noise_floor(), floor * 0.995f);
  // With the floor near zero, 3.2 times the floor would call this frame speech. Only the minimum
  // of 0.01 makes it silence.
  frame.assign(kFrame, 0.0099f);
  floor = silence.segmenter.noise_floor();
  silence.segmenter.push(frame);
  EXPECT_NE(silence.segmenter.noise_floor(), floor) << "0.0099 is below the 0.01 minimum";
  frame.assign(kFrame, 0.0101f);
  floor = silence.segmenter.noise_floor();
  silence.segmenter.push(frame);
  EXPECT_EQ(silence.segmenter.noise_floor(), floor) << "0.0101 is speech";
}

TEST(PhraseSegmenterTest, NanSampleNoLongerPoisonsTheNoiseFloor) {
  Recorder r;
  std::vector<float> audio;
  // The hiss is under the first threshold, so all 300 frames count as silence and bring the floor
  // to about 0.0079.
  add_frames(audio, 300, 0.009f);  // quiet hiss lifts the floor above its start
  r.segmenter.push(audio);
  const float lifted = r.segmenter.noise_floor();
  ASSERT_GT(lifted, 0.005f);
  audio.assign(kFrame, 0.0f);
  // One NaN sample is enough to make the level of the whole frame NaN.
  audio[17] = std::numeric_limits<float>::quiet_NaN();
  r.segmenter.push(audio);
  EXPECT_EQ(r.segmenter.noise_floor(), lifted);
  // The lifted threshold (3.2 x floor, above 0.016) still holds 0.015 for silence.
  audio.clear();
  // With a NaN floor, 0.015 would be measured against the minimum of 0.01 and count as speech, and
  // 100 such frames would make a phrase.
  add_frames(audio, 100, 0.015f);
  r.segmenter.push(audio);
  r.segmenter.flush();
  EXPECT_TRUE(r.phrases.empty());
  EXPECT_TRUE(std::isfinite(r.segmenter.noise_floor()));
}

TEST(PhraseSegmenterTest, ShortBurstsAreDroppedAndPrerollSetsTheStart) {
  // The two counts lie on either side of the 20 voiced frames that a phrase needs.
  for (std::size_t speechFrames : {19u, 20u}) {
    Recorder r;
    std::vector<float> audio;
    add_frames(audio, 100, 0.0f);
    add_frames(audio, speechFrames, 0.1f);
    // Forty silent frames exceed the 27 that end a short phrase, so no flush is needed here.
    add_frames(audio, 40, 0.0f);
    r.segmenter.push(audio);
    if (speechFrames == 19) {
      EXPECT_TRUE(r.phrases.empty());
      continue;
    }
    ASSERT_EQ(r.phrases.size(), 1u);
    // Opened at frame 100 with 9 frames of pre-roll: first frame 91.
    EXPECT_DOUBLE_EQ(r.phrases[0].start, 91 * 480 / 16000.0);
    EXPECT_NEAR(r.phrases[0].start, 2.73, 1e-12);
    // 9 pre-roll + 20 speech + 7 trailing silent frames.
    EXPECT_EQ(r.phrases[0].samples.size(), (9 + 20 + 7) * kFrame);
  }

  Recorder early;
  std::vector<float> audio;
  // Only three frames come before the speech, so the pre-roll is short: opened at frame 3 with 4
  // frames in the ring, the phrase starts at 3 - 3 = 0.
  add_frames(audio, 3, 0.0f);
  add_frames(audio, 25, 0.1f);
  early.segmenter.push(audio);
  early.segmenter.flush();
  ASSERT_EQ(early.phrases.size(), 1u);
  EXPECT_EQ(early.phrases[0].start, 0.0);
  // Speech runs up to the flush, so no trailing silence is cut and all 3 + 25 frames remain.
  EXPECT_EQ(early.phrases[0].samples.size(), 28 * kFrame);
}

TEST(PhraseSegmenterTest, SilenceEndsAPhraseEarlierOnceItIsLong) {
  struct Case {
    std::size_t speech;
    std::int64_t closing_silent_frame;  // 27th below 15 s, 10th from 15 s on
  };
  // 500 frames are exactly 15 s, the length from which the shorter silence is enough.
  for (const Case c : {Case{30, 27}, Case{500, 10}}) {
    Recorder r;
    std::vector<float> audio;
    add_frames(audio, c.speech, 0.1f);
    add_frames(audio, 40, 0.0f);
    r.segmenter.push(audio);
    ASSERT_EQ(r.phrases.size(), 1u) << c.speech;
    // The index is read before it advances past the closing frame, hence the 1: 30 + 27 - 1 = 56.
    EXPECT_EQ(r.closed_at_frame[0], static_cast<std::int64_t>(c.speech) + c.closing_silent_frame - 1);
    EXPECT_EQ(r.phrases[0].samples.size(), (c.speech + 7) * kFrame) << "ends with 7 silent frames";
    // The last frame kept is silence, which shows that the cut was made at the end and not at the
    // start.
    EXPECT_EQ(r.phrases[0].samples[(c.speech + 6) * kFrame], 0.0f);
  }
}

TEST(PhraseSegmenterTest, ContinuousSpeechIsCutEveryThirtySecondsWithoutGaps) {
  Recorder r;
  std::vector<float> audio;
  // 75 s of speech: two full phrases of 1000 frames, and 500 frames that wait for the flush.
  add_frames(audio, 2500, 0.1f);
  r.segmenter.push(audio);
  ASSERT_EQ(r.phrases.size(), 2u);
  r.segmenter.flush();
  ASSERT_EQ(r.phrases.size(), 3u);
  EXPECT_EQ(r.phrases[0].start, 0.0);
  EXPECT_EQ(r.phrases[0].samples.size(), 1000 * kFrame);
  EXPECT_DOUBLE_EQ(r.phrases[0].end(), 30.0);
  // The second phrase starts where the first ends, so no pre-roll is repeated and no frame is
  // lost.
  EXPECT_DOUBLE_EQ(r.phrases[1].start, 30.0);
  EXPECT_DOUBLE_EQ(r.phrases[2].start, 60.0);
  EXPECT_EQ(r.phrases[2].samples.size(), 500 * kFrame);
}

TEST(PhraseSegmenterTest, PieceSizesDoNotChangeThePhrases) {
  std::vector<float> audio;
  add_frames(audio, 20, 0.0f);
  add_frames(audio, 45, 0.2f);
  add_frames(audio, 35, 0.0f);
  // The 1100 loud frames and their pre-roll pass 30 s, so this stretch is cut in two. With the
  // first burst that makes three phrases.
  add_frames(audio, 1100, 0.05f);
  add_frames(audio, 12, 0.0f);
  audio.resize(audio.size() + 123, 0.3f);  // a partial frame for flush
  // Flipped signs leave the level of a frame as it is but vary the samples, so misplaced audio is
  // more likely to show.
  for (std::size_t i = 0; i < audio.size(); i += 7) audio[i] *= -1.0f;

  Recorder whole;
  whole.segmenter.push(audio);
  whole.segmenter.flush();
  ASSERT_EQ(whole.phrases.size(), 3u);
  // Single samples, exact frames, and a size that leaves a remainder of 40 samples after two
  // frames.
  for (std::size_t piece : {1u, 480u, 1000u}) {
    Recorder r;
    for (std::size_t at = 0; at < audio.size(); at += piece) {
      r.segmenter.push(audio.data() + at, std::min(piece, audio.size() - at));
    }
    r.segmenter.flush();
    EXPECT_EQ(r.phrases, whole.phrases) << "pieces of " << piece;
    EXPECT_EQ(r.segmenter.seconds(), whole.segmenter.seconds());
  }
}

TEST(PhraseSegmenterTest, FlushPadsThePartialFrameAndClosesThePhrase) {
  Recorder r;
  std::vector<float> audio;
  add_frames(audio, 30, 0.1f);
  audio.resize(audio.size() + 100, 0.1f);
  r.segmenter.push(audio);
  EXPECT_TRUE(r.phrases.empty());
  r.segmenter.flush();
  // The padded frame counts in full, so the time is that of 31 frames and not of 30 frames and 100
  // samples.
  EXPECT_DOUBLE_EQ(r.segmenter.seconds(), 31 * 480 / 16000.0);
  ASSERT_EQ(r.phrases.size(), 1u);
  const auto& samples = r.phrases[0].samples;
  ASSERT_EQ(samples.size(), 31 * kFrame);
  EXPECT_EQ(samples[30 * kFrame + 99], 0.1f);
  EXPECT_EQ(samples[30 * kFrame + 100], 0.0f) << "padded with zeros";

  // Nothing open and nothing pending: flush hands out nothing. Too little speech: nothing.
  r.segmenter.flush();
  EXPECT_EQ(r.phrases.size(), 1u);
  audio.clear();
  add_frames(audio, 40, 0.0f);
  // 19 voiced frames are one too few, and a flush does not relax that rule.
  add_frames(audio, 19, 0.5f);
  r.segmenter.push(audio);
  r.segmenter.flush();
  EXPECT_EQ(r.phrases.size(), 1u);
}

}  // namespace
}  // namespace quillet
