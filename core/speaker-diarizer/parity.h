// Diagnostics of the speaker clustering, switched on by the environment variable
// PYANNOTE_CPP_PARITY (a value starting with 1 or 2), written to standard error.
#pragma once

#include <cstddef>
#include <string>

namespace zezizirad::parity {

// 0, 1 or 2: unset, empty, "0" or a value starting with anything but 1 or 2 gives 0.
int env_parity_level();

// Writes "[PYANNOTE_CPP_PARITY] ", the message and a line feed to standard error when the
// variable starts with 1 or 2.
void log_light(const std::string& message);

// 64-bit FNV-1a style hash of every stride-th value's bits (stride 0 counts as 1), mixed
// with count, as 16 lowercase hexadecimal digits.
std::string fingerprint_float32(const float* data, std::size_t count, std::size_t stride);

}  // namespace zezizirad::parity
