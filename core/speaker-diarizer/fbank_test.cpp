// The filter bank against a plain DFT written from the textbook definitions.
#include "speaker-diarizer/fbank.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace zezizirad::fbank {
namespace {

constexpr float kRate = 16000.0f;
constexpr int kBins = 80;

// Log-mel energies of one 400-sample frame, computed with an O(N^2) DFT.
std::vector<double> reference_frame(const float* x) {
  // The frame is 25 ms at 16 kHz, zero-padded to 512 samples; the DFT loop below stops at n
  // because the 112 padded samples would add nothing.
  const int n = 400, padded = 512;
  std::vector<double> f(x, x + n);
  double mean = 0;
  for (double v : f) mean += v;
  mean /= n;
  for (double& v : f) v -= mean;
  std::vector<double> pre(n);
  // The first sample has no predecessor, so it stands in for its own and keeps only 0.03 of its
  // value.
  pre[0] = f[0] - 0.97 * f[0];
  for (int i = 1; i < n; ++i) pre[i] = f[i] - 0.97 * f[i - 1];
  for (int i = 0; i < n; ++i) pre[i] *= 0.54 - 0.46 * std::cos(2 * std::numbers::pi * i / (n - 1));
  // Bins 0 to 255 are kept. Bin 256 would lie at 8000 Hz, the upper edge of the last triangle,
  // where the weight is zero.
  std::vector<double> power(padded / 2);
  for (int k = 0; k < padded / 2; ++k) {
    double re = 0, im = 0;
    for (int i = 0; i < n; ++i) {
      re += pre[i] * std::cos(2 * std::numbers::pi * k * i / padded);
      im -= pre[i] * std::sin(2 * std::numbers::pi * k * i / padded);
    }
    power[k] = re * re + im * im;
  }
  auto mel = [](double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); };
  // 80 overlapping triangles need 82 edges, so the mel range is split into 81 steps; band 79 ends
  // at lo + 81 * d, which is hi.
  const double lo = mel(20.0), hi = mel(8000.0), d = (hi - lo) / (kBins + 1);
  std::vector<double> out(kBins);
  for (int b = 0; b < kBins; ++b) {
    double e = 0;
    for (int k = 0; k < padded / 2; ++k) {
      const double m = mel(k * kRate / padded);
      const double l = lo + b * d, c = lo + (b + 1) * d, r = lo + (b + 2) * d;
      if (m > l && m < r) e += power[k] * (m <= c ? (m - l) / (c - l) : (r - m) / (r - c));
    }
    // The floor keeps the logarithm of an empty band finite, at about -15.9.
    out[b] = std::log(std::max(e, static_cast<double>(std::numeric_limits<float>::epsilon())));
  }
  return out;
}

std::vector<float> tone(double hz, int n, double amplitude = 0.3, double dc = 0.0) {
  std::vector<float> x(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    x[i] = static_cast<float>(dc + amplitude * std::sin(2 * std::numbers::pi * hz * i / kRate));
  return x;
}

// The seed fixes the samples within one standard library, but std::normal_distribution may give
// others elsewhere, so tests must not depend on exact sample values.
std::vector<float> noise(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, 0.1f);
  std::vector<float> x(static_cast<size_t>(n));
  for (float& v : x) v = d(rng);
  return x;
}

TEST(Fbank, FrameCountsFollowSnippedEdges) {
  const FbankGeometry g = fbank_geometry(kRate, 25.0f, 10.0f);
  EXPECT_EQ(g.frame_length, 400);
  EXPECT_EQ(g.frame_shift, 160);
  EXPECT_EQ(g.padded_length, 512);
  // A frame counts only when it fits whole: 1 + (n - 400) / 160 in integer division, and 0 below
  // 400 samples. So 559 gives 1, 560 gives 2 and 160000 gives 998.
  struct Case { int n, frames; } cases[] = {{160000, 998}, {80000, 498}, {400, 1}, {559, 1}, {560, 2}, {399, 0}, {0, 0}};
  for (const Case& c : cases) {
    // At least one sample keeps x.data() a real pointer when the length passed is 0.
    std::vector<float> x = noise(std::max(c.n, 1), 1), out;
    int frames = -1, bins = -1;
    wespeaker_like_fbank(kRate, kBins, 25.0f, 10.0f, x.data(), c.n, out, frames, bins);
    EXPECT_EQ(frames, c.frames) << c.n;
    EXPECT_EQ(bins, c.frames ? kBins : 0) << c.n;
    EXPECT_EQ(out.size(), static_cast<size_t>(c.frames) * (c.frames ? kBins : 0)) << c.n;
  }
}

TEST(Fbank, MatchesPlainDftOnTonesAndNoise) {
  std::vector<std::vector<float>> signals = {tone(440.0, 4000), tone(2500.0, 4000, 0.05),
                                             noise(4000, 7)};
  for (const auto& x : signals) {
    std::vector<float> out;
    const int frames = log_mel_frames(kRate, kBins, 25.0f, 10.0f, x.data(), 4000, out);
    ASSERT_EQ(frames, 23);
    // These are the first, middle and last frames; the last one starts at sample 3520 and ends
    // before 3920.
    for (int f : {0, 11, 22}) {
      const std::vector<double> ref = reference_frame(x.data() + f * 160);
      for (int b = 0; b < kBins; ++b)
        EXPECT_NEAR(out[f * kBins + b], ref[b], 1e-3 + 1e-4 * std::abs(ref[b])) << f << " " << b;
    }
  }
}

TEST(Fbank, ToneEnergyPeaksInItsMelBin) {
  for (int bin : {5, 20, 47, 70}) {
    const double hz = mel_bin_center_hz(kRate, kBins, bin);
    std::vector<float> x = tone(hz, 2000), out;
    const int frames = log_mel_frames(kRate, kBins, 25.0f, 10.0f, x.data(), 2000, out);
    ASSERT_GT(frames, 0);
    // 2000 samples give 11 frames, so this is row 5.
    const float* row = out.data() + (frames / 2) * kBins;
    EXPECT_EQ(std::max_element(row, row + kBins) - row, bin) << hz;
  }
}

TEST(Fbank, GainAndDcOffsetDoNotChangeNormalisedFeatures) {
  // A tone that changes pitch halfway, so the normalised features are not flat.
  std::vector<float> x = tone(300.0, 8000);
  const std::vector<float> second = tone(1800.0, 8000);
  x.insert(x.end(), second.begin(), second.end());
  const std::vector<float> n = noise(16000, 3);
  // An energy held at the floor would not follow a gain, so weak noise puts some energy into the
  // bands far from both tones.
  for (size_t i = 0; i < x.size(); ++i) x[i] += 0.01f * n[i];

  std::vector<float> base, scaled, shifted;
  int f0, b0, f1, b1, f2, b2;
  wespeaker_like_fbank(kRate, kBins, 25.0f, 10.0f, x.data(), 16000, base, f0, b0);
  std::vector<float> y(x), z(x);
  // A gain of 0.25 multiplies power by 1/16, which adds about -2.77 to a log energy above the
  // floor; subtracting each band's mean over time cancels it.
  for (float& v : y) v *= 0.25f;
  for (float& v : z) v += 0.2f;
  wespeaker_like_fbank(kRate, kBins, 25.0f, 10.0f, y.data(), 16000, scaled, f1, b1);
  wespeaker_like_fbank(kRate, kBins, 25.0f, 10.0f, z.data(), 16000, shifted, f2, b2);
  ASSERT_EQ(f0, 98);
  ASSERT_EQ(base.size(), scaled.size());
  ASSERT_EQ(base.size(), shifted.size());
  double spread = 0;
  for (size_t i = 0; i < base.size(); ++i) {
    EXPECT_NEAR(scaled[i], base[i], 2e-3);
    EXPECT_NEAR(shifted[i], base[i], 2e-3);
    spread = std::max(spread, static_cast<double>(std::abs(base[i])));
  }
  EXPECT_GT(spread, 1.0);  // the comparison above is not between all-zero matrices
  // Each band must average to zero over the 98 frames.
  for (int b = 0; b < kBins; ++b) {
    double mean = 0;
    for (int f = 0; f < f0; ++f) mean += base[f * kBins + b];
    EXPECT_NEAR(mean / f0, 0.0, 1e-4);
  }
}

}  // namespace
}  // namespace zezizirad::fbank
