/*
 * Turns audio samples into log-mel features, one row per frame. wespeaker_like_fbank scales the
 * samples, calls log_mel_frames and then removes each bin's mean. log_mel_frames builds the
 * filters, window and FFT factors once and reuses them for every frame. The filters and
 * mel_bin_center_hz share mel_edges, so a tone placed at a bin's centre sits at the peak of that
 * bin's filter. Nothing is kept between calls.
 */
#include "speaker-diarizer/fbank.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <limits>
#include <numbers>

namespace zezizirad::fbank {
namespace {

constexpr double kPreemphasis = 0.97;
constexpr double kLowFreq = 20.0;
constexpr double kHighFreq = 0.0;  // 0 or less: relative to Nyquist

double mel_scale(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }
double inverse_mel_scale(double mel) { return 700.0 * (std::exp(mel / 1127.0) - 1.0); }

// One triangular filter: weights for FFT bins [first, first + weights.size()).
struct MelFilter {
  int first = 0;
  std::vector<float> weights;
};

struct MelEdges {
  double low_mel, delta;
};

MelEdges mel_edges(float sample_rate, int num_bins) {
  const double nyquist = 0.5 * sample_rate;
  const double high = kHighFreq > 0.0 ? kHighFreq : nyquist + kHighFreq;
  const double low_mel = mel_scale(kLowFreq);
  const double high_mel = mel_scale(high);
  // Filters overlap by half, so num_bins of them span num_bins + 1 equal steps. At 16000 Hz and 80
  // bins, 20 to 8000 Hz is about 31.75 to 2840 mel, a step of about 34.67.
  return {low_mel, (high_mel - low_mel) / (num_bins + 1)};
}

std::vector<MelFilter> mel_filters(float sample_rate, int num_bins, int padded_length) {
  // The Nyquist bin is left out; with 512 points, bins 0 to 255 are used, 31.25 Hz apart.
  const int num_fft_bins = padded_length / 2;
  const double bin_width = static_cast<double>(sample_rate) / padded_length;
  const MelEdges e = mel_edges(sample_rate, num_bins);
  std::vector<MelFilter> filters(static_cast<size_t>(num_bins));
  for (int b = 0; b < num_bins; ++b) {
    const double left = e.low_mel + b * e.delta;
    const double center = e.low_mel + (b + 1) * e.delta;
    const double right = e.low_mel + (b + 2) * e.delta;
    int first = -1;
    std::vector<float> w;
    for (int i = 0; i < num_fft_bins; ++i) {
      const double mel = mel_scale(bin_width * i);
      if (mel > left && mel < right) {
        const double weight =
            mel <= center ? (mel - left) / (center - left) : (right - mel) / (right - center);
        if (first < 0) first = i;
        // Mel rises with i, so the bins inside a filter are consecutive and this grows the list by
        // one each time.
        w.resize(static_cast<size_t>(i - first + 1), 0.0f);
        w.back() = static_cast<float>(weight);
      }
    }
    // A filter too narrow to contain an FFT bin keeps an empty weight list; its energy is then 0
    // and ends up at the log floor.
    filters[static_cast<size_t>(b)] = {first < 0 ? 0 : first, std::move(w)};
  }
  return filters;
}

// In-place iterative radix-2 FFT; size must be a power of two.
void fft(std::vector<std::complex<double>>& a, const std::vector<std::complex<double>>& twiddles) {
  const size_t n = a.size();
  // Puts the input into bit-reversed order, which the in-place passes below need. j counts with
  // the carry running from the top bit down: for n = 8 it goes 4, 2, 6, 1, 5, 3, 7. The test i < j
  // swaps each pair once; without it the second visit would undo the swap.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    // The table holds factors for the full size, so shorter passes step through it: with n = 512
    // and len = 4, entries 0 and 128 are used.
    const size_t stride = n / len;
    for (size_t i = 0; i < n; i += len) {
      for (size_t k = 0; k < len / 2; ++k) {
        const std::complex<double> u = a[i + k];
        const std::complex<double> v = a[i + k + len / 2] * twiddles[k * stride];
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

}  // namespace

FbankGeometry fbank_geometry(float sample_rate, float frame_length_ms, float frame_shift_ms) {
  FbankGeometry g;
  // At 16000 Hz, 25 ms gives 400 samples and 10 ms gives 160; fractions are cut off. The padded
  // length then doubles from 1 up to 512.
  g.frame_length = static_cast<int>(static_cast<double>(sample_rate) * 0.001 * frame_length_ms);
  g.frame_shift = static_cast<int>(static_cast<double>(sample_rate) * 0.001 * frame_shift_ms);
  g.padded_length = 1;
  while (g.padded_length < g.frame_length) g.padded_length <<= 1;
  return g;
}

int fbank_num_frames(const FbankGeometry& g, long long n) {
  // Also protects the division below from a zero shift.
  if (g.frame_length < 1 || g.frame_shift < 1 || n < g.frame_length) return 0;
  // For 80000 samples, 1 + 79600 / 160 gives 498 after integer division; leftover samples at the
  // end are dropped.
  return static_cast<int>(1 + (n - g.frame_length) / g.frame_shift);
}

double mel_bin_center_hz(float sample_rate, int num_mel_bins, int bin) {
  const MelEdges e = mel_edges(sample_rate, num_mel_bins);
  return inverse_mel_scale(e.low_mel + (bin + 1) * e.delta);
}

int log_mel_frames(float sample_rate, int num_mel_bins, float frame_length_ms,
                   float frame_shift_ms, const float* audio, int n, std::vector<float>& out) {
  out.clear();
  const FbankGeometry g = fbank_geometry(sample_rate, frame_length_ms, frame_shift_ms);
  const int frames = audio == nullptr || num_mel_bins < 1 ? 0 : fbank_num_frames(g, n);
  if (frames < 1) return 0;
  const std::vector<MelFilter> filters = mel_filters(sample_rate, num_mel_bins, g.padded_length);

  const size_t len = static_cast<size_t>(g.frame_length);
  std::vector<double> window(len);
  const double a = 2.0 * std::numbers::pi / (static_cast<double>(len) - 1.0);
  for (size_t i = 0; i < len; ++i) window[i] = 0.54 - 0.46 * std::cos(a * static_cast<double>(i));
  const size_t padded = static_cast<size_t>(g.padded_length);
  std::vector<std::complex<double>> twiddles(padded / 2);
  for (size_t k = 0; k < padded / 2; ++k)
    twiddles[k] = std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k) /
                                      static_cast<double>(padded));

  out.resize(static_cast<size_t>(frames) * static_cast<size_t>(num_mel_bins));
  std::vector<double> frame(len);
  std::vector<std::complex<double>> spectrum(padded);
  std::vector<double> power(padded / 2 + 1);
  // Keeps the logarithm finite for silence: the lowest possible output is about -15.94.
  const double floor = std::numeric_limits<float>::epsilon();
  for (int f = 0; f < frames; ++f) {
    const float* src = audio + static_cast<ptrdiff_t>(f) * g.frame_shift;
    double mean = 0.0;
    for (size_t i = 0; i < len; ++i) {
      frame[i] = src[i];
      mean += frame[i];
    }
    mean /= static_cast<double>(len);
    for (size_t i = 0; i < len; ++i) frame[i] -= mean;
    // Runs from the end backwards so that each sample still subtracts its unmodified predecessor.
    for (size_t i = len - 1; i > 0; --i) frame[i] -= kPreemphasis * frame[i - 1];
    // The first sample has no predecessor and uses itself, which leaves 0.03 of its value.
    frame[0] -= kPreemphasis * frame[0];
    // The FFT works in place, so the buffer still holds the previous frame's spectrum; every slot
    // must be rewritten, including the zero padding.
    for (size_t i = 0; i < padded; ++i)
      spectrum[i] = i < len ? std::complex<double>(frame[i] * window[i], 0.0) : 0.0;
    fft(spectrum, twiddles);
    for (size_t k = 0; k < power.size(); ++k) power[k] = std::norm(spectrum[k]);
    float* row = out.data() + static_cast<size_t>(f) * static_cast<size_t>(num_mel_bins);
    for (int b = 0; b < num_mel_bins; ++b) {
      const MelFilter& filter = filters[static_cast<size_t>(b)];
      double energy = 0.0;
      for (size_t i = 0; i < filter.weights.size(); ++i)
        energy += filter.weights[i] * power[static_cast<size_t>(filter.first) + i];
      row[b] = static_cast<float>(std::log(energy < floor ? floor : energy));
    }
  }
  return frames;
}

void wespeaker_like_fbank(float sample_rate, int num_mel_bins, float frame_length_ms,
                          float frame_shift_ms, const float* audio, int n, std::vector<float>& out,
                          int& out_frames, int& out_bins) {
  out.clear();
  out_frames = 0;
  out_bins = 0;
  if (audio == nullptr || n < 1 || num_mel_bins < 1) return;
  std::vector<float> scaled(audio, audio + n);
  // Scaling adds the same constant, 2 ln 32768 or about 20.79, to every log energy above the
  // floor. The mean subtraction removes it again, so its lasting effect is that fewer quiet values
  // fall to the floor.
  for (float& s : scaled) s *= 32768.0f;
  const int frames =
      log_mel_frames(sample_rate, num_mel_bins, frame_length_ms, frame_shift_ms, scaled.data(), n, out);
  if (frames < 1) {
    out.clear();
    return;
  }
  const size_t bins = static_cast<size_t>(num_mel_bins);
  // With a single frame, the mean equals the value and the whole row becomes zero.
  for (size_t b = 0; b < bins; ++b) {
    double sum = 0.0;
    for (size_t f = 0; f < static_cast<size_t>(frames); ++f) sum += out[f * bins + b];
    const float mean = static_cast<float>(sum / std::max(frames, 1));
    for (size_t f = 0; f < static_cast<size_t>(frames); ++f) out[f * bins + b] -= mean;
  }
  // Set only on success, so the early returns leave both counts at 0 with an empty out.
  out_frames = frames;
  out_bins = num_mel_bins;
}

}  // namespace zezizirad::fbank
