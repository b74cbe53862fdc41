/*
 * Converts mono samples between rates with one loop, whether the input comes whole or in pieces.
 * Each feed appends to a history and lets produce emit the outputs that can be settled; finish
 * runs produce once more under the end rules and resets the counters. The one-shot function is a
 * feed and a finish on a temporary resampler, which is why both ways agree.
 */
#include "silero-vad/resample.h"

#include <algorithm>
#include <cmath>

namespace larkspur {

StreamResampler::StreamResampler(double input_rate, double output_rate)
    : input_rate_(input_rate), output_rate_(output_rate), step_(input_rate / output_rate) {}

void StreamResampler::feed(const float* input, size_t count, std::vector<float>& out) {
  if (count == 0) return;
  history_.insert(history_.end(), input, input + count);
  total_ += count;
  produce(out, false);
}

void StreamResampler::finish(std::vector<float>& out) {
  produce(out, true);
  next_ = 0;
  total_ = 0;
  base_ = 0;
  history_.clear();
}

void StreamResampler::produce(std::vector<float>& out, bool at_end) {
  const uint64_t n = total_;
  if (n == 0) return;
  // The output length for the input so far, as resample_audio reckons it.
  const double wanted = static_cast<double>(n) * output_rate_ / input_rate_;
  if (!(wanted >= 1.0) || !std::isfinite(wanted)) return;
  const uint64_t length = static_cast<uint64_t>(wanted);
  const float* in = history_.data();
  auto at = [&](uint64_t index) { return in[index - base_]; };
  if (step_ < 1.0) {
    for (; next_ < length; ++next_) {
      const double p = static_cast<double>(next_) * step_;
      const uint64_t k = static_cast<uint64_t>(p);
      // Interpolation needs the sample after k. From 8 to 16 kHz with input {0, 1}, output 2 falls
      // on k = 1, so it waits for more input or, at the end, repeats the last sample.
      if (k + 1 >= n) {
        if (!at_end) break;
        out.push_back(at(n - 1));
      } else {
        const double frac = p - static_cast<double>(k);
        out.push_back(static_cast<float>(at(k) + (static_cast<double>(at(k + 1)) - at(k)) * frac));
      }
    }
  } else {
    for (; next_ < length; ++next_) {
      const uint64_t a = static_cast<uint64_t>(static_cast<double>(next_) * step_);
      // The box includes both ends, so neighbours share a sample: at step 3, output 0 averages
      // inputs 0 to 3 and output 1 inputs 3 to 6.
      uint64_t b = static_cast<uint64_t>(static_cast<double>(next_ + 1) * step_);
      if (b >= n) {
        if (!at_end) break;
        b = n - 1;
      }
      if (b < a) {
        out.push_back(0.0f);
        continue;
      }
      double sum = 0.0;
      for (uint64_t j = a; j <= b; ++j) sum += at(j);
      out.push_back(static_cast<float>(sum / static_cast<double>(b - a + 1)));
    }
  }
  // Keep only the input that the next output reads from on.
  const uint64_t first = static_cast<uint64_t>(static_cast<double>(next_) * step_);
  if (first > base_) {
    const uint64_t drop = std::min<uint64_t>(first - base_, history_.size());
    history_.erase(history_.begin(), history_.begin() + static_cast<std::ptrdiff_t>(drop));
    base_ += drop;
  }
}

std::vector<float> resample_audio(const std::vector<float>& input, float input_rate,
                                  float output_rate) {
  // Equal rates must leave here, as a step of 1 would average each sample with the next.
  if (input_rate == output_rate) return input;
  // Rates that are zero, negative or not numbers give no meaningful length.
  if (input.empty() || !(input_rate > 0.0f) || !(output_rate > 0.0f)) return {};
  StreamResampler resampler(input_rate, output_rate);
  std::vector<float> out;
  out.reserve(static_cast<size_t>(static_cast<double>(input.size()) * output_rate / input_rate) + 1);
  resampler.feed(input.data(), input.size(), out);
  resampler.finish(out);
  return out;
}

}  // namespace larkspur
