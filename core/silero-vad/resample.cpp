#include "silero-vad/resample.h"

#include <cmath>

namespace larkspur {

std::vector<float> resample_audio(const std::vector<float>& input, float input_rate,
                                  float output_rate) {
  if (input_rate == output_rate) return input;
  const size_t n = input.size();
  // Rates that are zero, negative or not numbers give no meaningful length.
  if (n == 0 || !(input_rate > 0.0f) || !(output_rate > 0.0f)) return {};
  const float wanted = static_cast<float>(n) * output_rate / input_rate;
  if (!(wanted >= 1.0f) || !std::isfinite(wanted)) return {};
  const size_t out_len = static_cast<size_t>(wanted);
  std::vector<float> out(out_len);
  const float step = input_rate / output_rate;
  if (input_rate < output_rate) {
    for (size_t i = 0; i < out_len; ++i) {
      const float p = static_cast<float>(i) * step;
      const size_t k = static_cast<size_t>(p);
      if (k >= n - 1) {
        out[i] = input[n - 1];
      } else {
        out[i] = input[k] + (input[k + 1] - input[k]) * (p - static_cast<float>(k));
      }
    }
  } else {
    for (size_t i = 0; i < out_len; ++i) {
      const size_t a = static_cast<size_t>(static_cast<float>(i) * step);
      size_t b = static_cast<size_t>(static_cast<float>(i + 1) * step);
      if (b >= n) b = n - 1;
      if (b < a) {
        out[i] = 0.0f;
        continue;
      }
      float sum = 0.0f;
      for (size_t j = a; j <= b; ++j) sum += input[j];
      out[i] = sum / static_cast<float>(b - a + 1);
    }
  }
  return out;
}

}  // namespace larkspur
