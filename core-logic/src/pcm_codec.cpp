/*
 * Carries float samples as Base64 over their little-endian bytes and measures their level.
 * Big-endian machines swap each sample on the way out and in, so the text is the same everywhere.
 */
#include "quillet/pcm_codec.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "quillet/base64.h"

namespace quillet {

namespace {

void to_native_order(std::vector<float>& samples) {
  if constexpr (std::endian::native == std::endian::big) {
    for (float& f : samples) {
      uint32_t u;
      std::memcpy(&u, &f, 4);
      u = __builtin_bswap32(u);
      std::memcpy(&f, &u, 4);
    }
  }
}

}  // namespace

std::string PCMCodec::encode(std::span<const float> samples) {
  if constexpr (std::endian::native == std::endian::big) {
    std::vector<float> copy(samples.begin(), samples.end());
    to_native_order(copy);  // swapping is its own inverse
    return base64::encode({reinterpret_cast<const uint8_t*>(copy.data()), copy.size() * 4});
  }
  return base64::encode({reinterpret_cast<const uint8_t*>(samples.data()), samples.size() * 4});
}

std::string PCMCodec::encode(std::span<const uint8_t> bytes) { return base64::encode(bytes); }

std::optional<std::vector<float>> PCMCodec::decode(std::string_view text) {
  const std::optional<size_t> byte_count = base64::decoded_size(text);
  // The size must be whole samples before anything is allocated: "AACA" holds 3 bytes and is
  // refused. The vector then has exactly the room that the decoder writes into.
  if (!byte_count || *byte_count % 4 != 0) return std::nullopt;
  std::vector<float> samples(*byte_count / 4);
  if (!base64::decode_into(text, reinterpret_cast<uint8_t*>(samples.data()), *byte_count)) return std::nullopt;
  to_native_order(samples);
  return samples;
}

std::vector<float> PCMCodec::floats(std::span<const uint8_t> bytes) {
  // The division drops an incomplete last sample, so 7 bytes give one float.
  std::vector<float> samples(bytes.size() / 4);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  to_native_order(samples);
  return samples;
}

float PCMCodec::rms(std::span<const float> samples) {
  // Avoids dividing zero by zero, which would give NaN.
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (float s : samples) sum += s * s;
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

}  // namespace quillet
