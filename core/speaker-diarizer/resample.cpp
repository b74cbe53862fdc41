/*
 * Changes the sample rate of a mono buffer by mapping each output sample's centre to a position in
 * the input and blending the two input samples around it.
 */
#include "speaker-diarizer/resample.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace zezizirad {

std::vector<float> resample(const float* samples, uint64_t count, int from_rate, int to_rate) {
  if (from_rate == to_rate) return std::vector<float>(samples, samples + count);
  if (count == 0) return {};
  if (from_rate < 1 || to_rate < 1) throw std::runtime_error("resample: bad sample rate");
  const double n = static_cast<double>(count);
  const long long m = std::max<long long>(
      1, std::llround(static_cast<double>(to_rate) / static_cast<double>(from_rate) * n));
  std::vector<float> out(static_cast<size_t>(m));
  for (long long i = 0; i < m; ++i) {
    // Going from 48000 to 16000 with 6 samples gives m = 2 and positions 1.0 and 4.0. When
    // upsampling, the outermost centres fall outside the input, and the clamp holds them at the
    // first or last sample.
    const double pos = std::clamp((static_cast<double>(i) + 0.5) / static_cast<double>(m) * n - 0.5,
                                  0.0, n - 1.0);
    const uint64_t i0 = static_cast<uint64_t>(std::floor(pos));
    // At the last sample there is no right neighbour, so it is blended with itself.
    const uint64_t i1 = std::min<uint64_t>(i0 + 1, count - 1);
    const double f = pos - static_cast<double>(i0);
    out[static_cast<size_t>(i)] =
        static_cast<float>(static_cast<double>(samples[i0]) * (1.0 - f) + static_cast<double>(samples[i1]) * f);
  }
  return out;
}

}  // namespace zezizirad
