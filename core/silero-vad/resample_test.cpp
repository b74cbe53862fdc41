#include <gtest/gtest.h>

#include <vector>

#include "silero-vad/resample.h"

namespace larkspur {
namespace {

TEST(ResampleAudio, Cases) {
  struct Case {
    std::vector<float> in;
    float from, to;
    std::vector<float> out;
  };
  const Case cases[] = {
      {{0.25f, -1.0f, 3.0f}, 16000, 16000, {0.25f, -1.0f, 3.0f}},
      {{}, 48000, 16000, {}},
      {{}, 8000, 16000, {}},
      {{0.0f, 1.0f}, 8000, 16000, {0.0f, 0.5f, 1.0f, 1.0f}},
      {{1, 2, 3, 4, 5, 6}, 48000, 16000, {2.5f, 5.0f}},
      {{1.0f}, 48000, 16000, {}},  // less than one output sample
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resample_audio(c.in, c.from, c.to), c.out) << c.from << " -> " << c.to;
  }
  EXPECT_EQ(resample_audio(std::vector<float>(100, 0.5f), 44100, 16000).size(), 36u);
}

TEST(ResampleAudio, NonsenseRatesGiveNothing) {
  const std::vector<float> in(10, 1.0f);
  EXPECT_TRUE(resample_audio(in, 0.0f, 16000).empty());
  EXPECT_TRUE(resample_audio(in, -8000.0f, 16000).empty());
  EXPECT_TRUE(resample_audio(in, 16000, 0.0f).empty());
}

}  // namespace
}  // namespace larkspur
