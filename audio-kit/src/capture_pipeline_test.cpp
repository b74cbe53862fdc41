#include "capture_pipeline.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace quillet::audiokit {
namespace {

constexpr int64_t kMs = 1'000'000;

struct Recorder {
  std::vector<std::vector<float>> frames;
  std::vector<float> levels;
  void attach(CapturePipeline& p) {
    p.onFrame = [this](const std::vector<uint8_t>& bytes) {
      ASSERT_EQ(bytes.size(), 6400u);
      std::vector<float> f(1600);
      std::memcpy(f.data(), bytes.data(), bytes.size());
      frames.push_back(std::move(f));
    };
    p.onLevel = [this](float level) {
      EXPECT_EQ(levels.size(), frames.size()) << "the level comes before its frame";
      levels.push_back(level);
    };
  }
};

platform::AudioBuffer buffer(const std::vector<float>& samples, uint32_t channels) {
  return {samples.empty() ? nullptr : samples.data(), samples.size() * sizeof(float), channels};
}

TEST(CapturePipeline, ConvertsOnlyRatesThatAreNot16kHz) {
  for (const auto& [rate, converts] : {std::pair{16000.0, false}, {16000.9, false}, {15999.2, false},
                                       {44100.0, true}, {48000.0, true}}) {
    CapturePipeline p;
    ASSERT_TRUE(p.configure(rate, false).ok());
    EXPECT_EQ(p.hasConverter(), converts) << rate;
  }
}

TEST(CapturePipeline, MixesInterleavedAndPlanarBlocksToMono) {
  CapturePipeline p;
  Recorder r;
  r.attach(p);
  ASSERT_TRUE(p.configure(16000, false).ok());
  p.resetClock(0);
  // Stereo interleaved, 512 frames: each sample the mean of its two channels.
  std::vector<float> stereo;
  for (int i = 0; i < 512; ++i) stereo.insert(stereo.end(), {0.25f, 0.75f});
  p.handleInput({buffer(stereo, 2)}, 0);
  EXPECT_EQ(p.pendingSamples(), 512u);
  // Planar, two buffers, one without data: weight 1/2 each, the empty one as silence.
  const std::vector<float> left(1088, 0.8f);
  p.handleInput({buffer(left, 1), platform::AudioBuffer{nullptr, 1088 * sizeof(float), 1}}, 0);
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_FLOAT_EQ(r.frames[0][0], 0.5f);
  EXPECT_FLOAT_EQ(r.frames[0][511], 0.5f);
  EXPECT_FLOAT_EQ(r.frames[0][512], 0.4f);
  EXPECT_FLOAT_EQ(r.frames[0][1599], 0.4f);
  EXPECT_NEAR(r.levels[0], std::sqrt((512 * 0.25 + 1088 * 0.16) / 1600), 1e-5);  // summed in floats
  EXPECT_EQ(p.emittedSamples(), 1600);
  EXPECT_EQ(p.pendingSamples(), 0u);
  p.handleInput({}, 0);  // no buffers: nothing
  EXPECT_EQ(p.pendingSamples(), 0u);
}

TEST(CapturePipeline, PadsWholeSilentFramesOnlyAfterAQuietSpellAndDownTo200ms) {
  struct Case {
    const char* what;
    int64_t dataAtMs;  // -1: no audio since the clock started at 0
    int64_t nowMs;
    size_t silentFrames;
  };
  const Case cases[] = {
      {"deficit 8000 -> 6400 -> 4800 -> 3200", -1, 500, 3},
      {"deficit exactly 3200", 0, 300, 0},
      {"audio 249 ms ago", 300, 549, 0},
      {"audio exactly 250 ms ago", 300, 550, 3},  // deficit 7200 -> 2400
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CapturePipeline p;
    Recorder r;
    r.attach(p);
    ASSERT_TRUE(p.configure(16000, false).ok());
    p.resetClock(0);
    if (c.dataAtMs >= 0) p.handleInput({buffer(std::vector<float>(1600, 0.1f), 1)}, c.dataAtMs * kMs);
    const size_t before = r.frames.size();
    p.padIfSilent(c.nowMs * kMs);
    ASSERT_EQ(r.frames.size() - before, c.silentFrames);
    for (size_t i = before; i < r.frames.size(); ++i) {
      EXPECT_EQ(r.levels[i], 0.0f);
      EXPECT_EQ(r.frames[i], std::vector<float>(1600, 0.0f));
    }
  }
}

// Samples wait for the converter until a frame could be complete; that must never hold a
// frame back. Each frame leaves with the block that completes it, as if every block were
// converted at once, and carries the same samples.
TEST(CapturePipeline, EachFrameLeavesWithTheBlockThatCompletesIt) {
  struct Case {
    double rate;
    size_t block;
  };
  for (const Case c : {Case{48000, 480}, Case{48000, 256}, Case{44100, 441}, Case{44100, 1024}, Case{22050, 160}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz in blocks of " << c.block);
    CapturePipeline p;
    Recorder r;
    r.attach(p);
    ASSERT_TRUE(p.configure(c.rate, false).ok());
    p.resetClock(0);
    platform::Resampler reference(c.rate, 16000);
    std::vector<float> converted;
    std::vector<float> block(c.block);
    const size_t blocks = static_cast<size_t>(3 * c.rate) / c.block;
    for (size_t b = 0; b < blocks; ++b) {
      for (size_t i = 0; i < c.block; ++i)
        block[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * static_cast<double>(b * c.block + i) / c.rate));
      p.handleInput({buffer(block, 1)}, 0);
      ASSERT_TRUE(reference.process(block.data(), block.size(), &converted).ok());
      ASSERT_EQ(r.frames.size(), converted.size() / 1600) << "after block " << b;
    }
    ASSERT_GE(r.frames.size(), 25u);
    for (size_t f = 0; f < r.frames.size(); ++f)
      ASSERT_EQ(r.frames[f], std::vector<float>(converted.begin() + f * 1600, converted.begin() + (f + 1) * 1600)) << f;
  }
}

TEST(CapturePipeline, ReconfiguringForAnotherDeviceKeepsEverySampleTheConverterHeld) {
  CapturePipeline p;
  ASSERT_TRUE(p.configure(48000, false).ok());
  p.resetClock(0);
  // 0.35 s at 48 kHz in 10 ms blocks is 5600 samples at 16 kHz; the filter holds some back.
  std::vector<float> block(480);
  for (int b = 0; b < 35; ++b) {
    for (int i = 0; i < 480; ++i) block[i] = 0.5f * std::sin(2 * M_PI * 440 * (b * 480 + i) / 48000.0);
    p.handleInput({buffer(block, 1)}, 0);
  }
  auto delivered = [&] { return p.emittedSamples() + static_cast<int64_t>(p.pendingSamples()); };
  const int64_t held_back = 5600 - delivered();
  EXPECT_GT(held_back, 0);
  ASSERT_TRUE(p.configure(48000, /*keepPending=*/true).ok());  // same rate: carries on
  EXPECT_EQ(5600 - delivered(), held_back);
  ASSERT_TRUE(p.configure(44100, /*keepPending=*/true).ok());  // another rate: hands over
  EXPECT_TRUE(p.hasConverter());
  EXPECT_NEAR(static_cast<double>(delivered()), 5600, 2);
  ASSERT_TRUE(p.configure(16000, /*keepPending=*/false).ok());
  EXPECT_EQ(p.pendingSamples(), 0u);
}

}  // namespace
}  // namespace quillet::audiokit
