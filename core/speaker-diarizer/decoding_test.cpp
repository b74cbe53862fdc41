// Speaker counting, reconstruction and binarisation on hand-made chunks.
#include "speaker-diarizer/decoding.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zezizirad {
namespace {

constexpr int kF = 589;

// One chunk of kF frames and `S` local speakers, all silent.
std::vector<float> silent_chunk(int S) { return std::vector<float>(static_cast<size_t>(kF) * S, 0.0f); }

void set_frames(std::vector<float>& seg, int S, int s, int from, int to, float value = 1.0f) {
  for (int f = from; f < to; ++f) seg[static_cast<size_t>(f) * S + s] = value;
}

std::vector<DiarizationSegment> decode(const std::vector<float>& seg, const std::vector<int8_t>& hard,
                                       int chunks, int S, DecodeConfig c = {}) {
  bool speech = false;
  return decode_segments(c, seg, hard, chunks, kF, S, speech);
}

TEST(Decoding, OutputFrameGrid) {
  DecodeConfig c;
  EXPECT_EQ(output_frame_count(c, 1), 594);
  EXPECT_EQ(output_frame_count(c, 2), 653);
  EXPECT_EQ(closest_output_frame(c, 1.0 + 0.5 * c.receptive_field_duration), 59);
  // One chunk fills output frames 0 .. F-1; the rest stay uncovered (0).
  std::vector<float> ones(kF, 1.0f);
  const std::vector<float> avg = aggregate(c, ones, 1, kF, 1, true);
  ASSERT_EQ(avg.size(), 594u);
  EXPECT_EQ(avg[588], 1.0f);
  EXPECT_EQ(avg[589], 0.0f);
  // Two chunks sharing frames: sums add, averages do not.
  std::vector<float> two(2 * kF, 1.0f);
  EXPECT_EQ(aggregate(c, two, 2, kF, 1, false)[100], 2.0f);
  EXPECT_EQ(aggregate(c, two, 2, kF, 1, true)[100], 1.0f);
  EXPECT_EQ(aggregate(c, two, 2, kF, 1, false)[30], 1.0f);
}

TEST(Decoding, SegmentRunsFromMiddleToMiddle) {
  std::vector<float> seg = silent_chunk(1);
  set_frames(seg, 1, 0, 10, 20);
  const auto out = decode(seg, {0}, 1, 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NEAR(out[0].start, 0.19971875, 1e-12);
  EXPECT_NEAR(out[0].end, 0.36846875, 1e-12);
  EXPECT_EQ(out[0].speaker, 0);
  // Times follow the caller's line.
  DecodeConfig shifted;
  shifted.start_time = 100.0;
  EXPECT_NEAR(decode(seg, {0}, 1, 1, shifted)[0].start, 100.19971875, 1e-9);
}

TEST(Decoding, BinarisationKeepsTheMostActiveClusters) {
  {  // count 1, every activation 0 (the speaking slot is unassigned): column 0 wins the tie
    std::vector<float> seg = silent_chunk(2);
    set_frames(seg, 2, 1, 10, 20);
    const auto out = decode(seg, {0, -2}, 1, 2);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].speaker, 0);
  }
  {  // count round(2.1) = 2 with activations (0.3, 0.9, 0.9): columns 1 and 2
    std::vector<float> seg = silent_chunk(3);
    set_frames(seg, 3, 0, 10, 20, 0.3f);
    set_frames(seg, 3, 1, 10, 20, 0.9f);
    set_frames(seg, 3, 2, 10, 20, 0.9f);
    const auto out = decode(seg, {0, 1, 2}, 1, 3);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].speaker, 1);
    EXPECT_EQ(out[1].speaker, 2);
  }
  {  // count 3 with K = 2 is capped to 2
    std::vector<float> seg = silent_chunk(3);
    for (int s = 0; s < 3; ++s) set_frames(seg, 3, s, 10, 20);
    EXPECT_EQ(decode(seg, {0, 1, 1}, 1, 3).size(), 2u);
    // "max_speakers" in the bounds caps the count as well; null does not.
    DecodeConfig capped;
    capped.speaker_bounds_json = R"({"max_speakers": 2})";
    EXPECT_EQ(decode(seg, {0, 1, 2}, 1, 3, capped).size(), 2u);
    capped.speaker_bounds_json = R"({"num_speakers": null, "max_speakers": null})";
    EXPECT_EQ(decode(seg, {0, 1, 2}, 1, 3, capped).size(), 3u);
  }
}

TEST(Decoding, SilenceAndUnassignedSpeech) {
  bool speech = true;
  const std::vector<float> seg = silent_chunk(2);
  EXPECT_TRUE(decode_segments({}, seg, {-2, -2}, 1, kF, 2, speech).empty());
  EXPECT_FALSE(speech);
  std::vector<float> loud = silent_chunk(2);
  set_frames(loud, 2, 0, 10, 20);
  EXPECT_THROW(
      {
        try {
          decode(loud, {-2, -2}, 1, 2);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "hard_clusters: no cluster id >= 0");
          throw;
        }
      },
      std::runtime_error);
}

TEST(Decoding, SharedClusterAcrossChunksAndResultOrder) {
  // Chunk 1 starts 59 output frames after chunk 0. Speaker A (cluster 0) talks in both
  // chunks' overlapping frames, speaker B (cluster 1) only early in chunk 0.
  std::vector<float> seg(2 * kF * 2, 0.0f);
  for (int f = 100; f < 200; ++f) seg[(0 * kF + f) * 2 + 0] = 1.0f;          // chunk 0, slot 0
  for (int f = 41; f < 141; ++f) seg[(1 * kF + f) * 2 + 1] = 1.0f;           // chunk 1, slot 1
  for (int f = 20; f < 40; ++f) seg[(0 * kF + f) * 2 + 1] = 1.0f;            // chunk 0, slot 1
  const auto out = decode(seg, {0, 1, -2, 0}, 2, 2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].speaker, 1);
  EXPECT_EQ(out[1].speaker, 0);
  EXPECT_LT(out[0].start, out[1].start);
  DecodeConfig c;
  EXPECT_NEAR(out[1].start, c.receptive_field_step * 100 + 0.5 * c.receptive_field_duration, 1e-9);
  EXPECT_NEAR(out[1].end, c.receptive_field_step * 200 + 0.5 * c.receptive_field_duration, 1e-9);
}

TEST(Decoding, GapFillingJoinsShortPauses) {
  const auto joined = segment_support({{2.3, 3.0, 0}, {1.0, 2.0, 0}}, 0.5);
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0], (DiarizationSegment{1.0, 3.0, 0}));
  EXPECT_EQ(segment_support({{1.0, 2.0, 0}, {2.6, 3.0, 0}}, 0.5).size(), 2u);
  EXPECT_THROW(segment_support({{1.0, 1.0, 0}, {2.6, 3.0, 0}}, 0.5), std::runtime_error);
}

}  // namespace
}  // namespace zezizirad
