#include "quillet/platform/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace quillet::platform {
namespace {

std::vector<float> tone(double rate, size_t count) {
  std::vector<float> s(count);
  for (size_t i = 0; i < count; ++i) s[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / rate));
  return s;
}

// Fed block by block, the converter hands out after each block everything the filter has
// ready: as much as one call with all the input so far would give. Before, a block's output
// room was sized from the block, and a filter stage that finished more than that kept the
// rest until a later block (at 44.1 kHz in blocks of 1024, a frame could leave a block late).
// What a block yields never exceeds what the filter held plus the block's converted length.
TEST(Resampler, RegressionEachBlockHandsOutAllTheFilterHasReady) {
  struct Case {
    double rate;
    size_t block;
  };
  for (const Case c : {Case{44100, 1024}, Case{48000, 480}, Case{48000, 64}, Case{22050, 2048}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz in blocks of " << c.block);
    const std::vector<float> input = tone(c.rate, static_cast<size_t>(c.rate));
    Resampler blocks(c.rate, 16000);
    std::vector<float> out;
    for (size_t off = 0; off + c.block <= input.size(); off += c.block) {
      const double held = blocks.held();
      const size_t before = out.size();
      ASSERT_TRUE(blocks.process(input.data() + off, c.block, &out).ok());
      EXPECT_LE(static_cast<double>(out.size() - before), held + static_cast<double>(c.block) * blocks.ratio() + 1);
      Resampler whole(c.rate, 16000);
      std::vector<float> all;
      ASSERT_TRUE(whole.process(input.data(), off + c.block, &all).ok());
      ASSERT_EQ(out.size(), all.size()) << "after " << off + c.block << " samples";
      ASSERT_EQ(out, all);
    }
  }
}

}  // namespace
}  // namespace quillet::platform
