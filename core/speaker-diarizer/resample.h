// Linear resampling between sample centres, without filtering: enough for the
// diarizer, whose models look at band energies well below either Nyquist rate.
#pragma once

#include <cstdint>
#include <vector>

namespace zezizirad {

// Equal rates copy; an empty input gives an empty output; a rate below 1 throws
// "resample: bad sample rate". Otherwise max(1, llround(to/from * n)) samples.
std::vector<float> resample(const float* samples, uint64_t count, int from_rate, int to_rate);

}  // namespace zezizirad
