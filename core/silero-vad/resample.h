// Linear-interpolation upsampling and box-average downsampling of mono audio.
#pragma once

#include <vector>

namespace larkspur {

// `input` brought from `input_rate` to `output_rate` (both in Hz). Equal rates copy.
std::vector<float> resample_audio(const std::vector<float>& input, float input_rate,
                                  float output_rate);

}  // namespace larkspur
