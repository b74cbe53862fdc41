// Conversion between 32-bit float samples and the Base64 text of their
// little-endian bytes, as audio crosses the page bridge; and a block's RMS level.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

struct PCMCodec {
  // Base64 (standard alphabet, "=" padding, no line breaks) of the samples'
  // 4-byte little-endian IEEE 754 forms, bit for bit. No samples give "".
  static std::string encode(std::span<const float> samples);
  // Base64 of the bytes as they are.
  static std::string encode(std::span<const uint8_t> bytes);

  // The samples of a Base64 text, decoded strictly: any character outside the
  // alphabet (white space included), misplaced padding, a length that is not a
  // multiple of 4, or a byte count that is not a multiple of 4 gives none.
  // "" gives no samples.
  static std::optional<std::vector<float>> decode(std::string_view text);

  // floor(size / 4) samples read from little-endian bytes; 1 to 3 trailing bytes
  // are ignored.
  static std::vector<float> floats(std::span<const uint8_t> bytes);

  // Root mean square, summed in single precision in sample order; 0 for no samples.
  static float rms(std::span<const float> samples);
};

}  // namespace quillet
