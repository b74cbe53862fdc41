#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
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

namespace larkspur {
namespace {

// Pieces of any size give exactly what one call on the whole input gives.
TEST(StreamResampler, PiecesGiveTheValuesOfTheWholeInput) {
  std::vector<float> input(10007);
  for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i * i % 9973)));
  for (const double rate : {8000.0, 11025.0, 22050.0, 44100.0, 48000.0, 96000.0}) {
    const std::vector<float> whole = resample_audio(input, static_cast<float>(rate), 16000.0f);
    for (const size_t piece : {size_t{1}, size_t{3}, size_t{160}, size_t{1024}, size_t{4999}}) {
      StreamResampler resampler(rate, 16000.0);
      std::vector<float> out;
      for (size_t at = 0; at < input.size(); at += piece) {
        resampler.feed(input.data() + at, std::min(piece, input.size() - at), out);
      }
      resampler.finish(out);
      EXPECT_EQ(out, whole) << rate << " Hz in pieces of " << piece;
    }
  }
}

// Regression: each call at another rate than 16 kHz was resampled on its own and its
// length truncated, so an hour fed in 1024-sample calls at 44.1 kHz lost about 5 s, and
// positions in single precision read samples off late in a long buffer. An hour of a tone
// in small pieces must give every 16 kHz sample, in phase to the end.
TEST(StreamResampler, AnHourInSmallPiecesLosesNothingAndKeepsPhase) {
  constexpr double kTone = 50.3;  // Hz; not a divisor of any rate, so lost samples show
  for (const double rate : {44100.0, 48000.0}) {
    const uint64_t total = static_cast<uint64_t>(rate) * 3600;
    StreamResampler resampler(rate, 16000.0);
    std::vector<float> piece(1024);
    std::vector<float> out;
    uint64_t produced = 0;
    std::vector<float> tail;  // the last output samples, to check their phase
    // The tone by rotation, renormalised now and then, rather than one sin() per sample.
    const double w = 2.0 * M_PI * kTone / rate;
    const double cw = std::cos(w), sw = std::sin(w);
    double c = 1.0, s = 0.0;
    for (uint64_t at = 0; at < total; at += piece.size()) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), total - at));
      for (size_t i = 0; i < n; ++i) {
        piece[i] = static_cast<float>(s);
        const double next_c = c * cw - s * sw;
        s = s * cw + c * sw;
        c = next_c;
      }
      const double norm = std::sqrt(c * c + s * s);
      c /= norm;
      s /= norm;
      out.clear();
      resampler.feed(piece.data(), n, out);
      produced += out.size();
      tail.insert(tail.end(), out.begin(), out.end());
      if (tail.size() > 4096) tail.erase(tail.begin(), tail.end() - 1024);
    }
    out.clear();
    resampler.finish(out);
    produced += out.size();
    tail.insert(tail.end(), out.begin(), out.end());
    EXPECT_EQ(produced, total * 16000 / static_cast<uint64_t>(rate)) << rate;
    // A box of input samples averages around the middle of its output sample's interval.
    const double centre = rate < 16000.0 ? 0.0 : 0.5 * (rate / 16000.0 - 1.0) / rate * 16000.0;
    double worst = 0.0;
    for (size_t k = 0; k < 256; ++k) {
      const uint64_t index = produced - 256 + k;
      const double t = (static_cast<double>(index) + centre) / 16000.0;
      const double expected = std::sin(2.0 * M_PI * kTone * t);
      worst = std::max(worst, std::abs(static_cast<double>(tail[tail.size() - 256 + k]) - expected));
    }
    EXPECT_LT(worst, 0.01) << rate;
  }
}

}  // namespace
}  // namespace larkspur
