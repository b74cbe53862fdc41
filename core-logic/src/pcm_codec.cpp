#include "quillet/pcm_codec.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

namespace quillet {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint32_t kBad = 0x01FFFFFF;  // any bad character sets bit 24 of the OR

// Per position of a 4-character group, each character's contribution to the
// little-endian 24-bit word of the group's three bytes.
struct DecodeTables {
  std::array<uint32_t, 256> d0{}, d1{}, d2{}, d3{};
  constexpr DecodeTables() {
    for (int i = 0; i < 256; ++i) d0[i] = d1[i] = d2[i] = d3[i] = kBad;
    for (uint32_t v = 0; v < 64; ++v) {
      const auto c = static_cast<unsigned char>(kAlphabet[v]);
      d0[c] = v << 2;
      d1[c] = (v >> 4) | ((v & 0x0F) << 12);
      d2[c] = ((v >> 2) << 8) | ((v & 0x03) << 22);
      d3[c] = v << 16;
    }
  }
};
constexpr DecodeTables kTables;

inline uint32_t group(const unsigned char* in) {
  return kTables.d0[in[0]] | kTables.d1[in[1]] | kTables.d2[in[2]] | kTables.d3[in[3]];
}

// The group's word with its three bytes first in memory, whatever the machine.
inline uint32_t little_endian(uint32_t x) {
  if constexpr (std::endian::native == std::endian::big) return __builtin_bswap32(x);
  return x;
}

// Decodes `text` (length a multiple of 4, not empty) into `out`, which holds
// exactly the decoded byte count. False on any bad character or padding.
bool decode_into(std::string_view text, uint8_t* out, size_t out_size) {
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t groups = text.size() / 4;
  // Every group but the last stores 4 bytes, the fourth overwritten by the next
  // group, which keeps the hot loop to one store; bad characters are collected
  // into one test at the end.
  uint32_t bad = 0;
  size_t g = 0;
  for (; g + 1 < groups; ++g) {
    const uint32_t x = group(in + 4 * g);
    bad |= x;
    const uint32_t le = little_endian(x);
    std::memcpy(out + 3 * g, &le, 4);
  }
  if (bad >= 0x01000000) return false;
  // The last group, with its padding read as zero bits.
  unsigned char last[4] = {in[4 * g], in[4 * g + 1], in[4 * g + 2], in[4 * g + 3]};
  if (last[3] == '=') {
    last[3] = 'A';
    if (last[2] == '=') last[2] = 'A';
  }
  const uint32_t x = group(last);
  if (x >= 0x01000000) return false;
  const uint32_t le = little_endian(x);
  std::memcpy(out + 3 * g, &le, out_size - 3 * g);
  return true;
}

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

std::string encode_bytes(const uint8_t* data, size_t size) {
  std::string out((size + 2) / 3 * 4, '=');
  size_t o = 0, i = 0;
  for (; i + 3 <= size; i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  if (i < size) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (i + 1 < size ? uint32_t{data[i + 1]} << 8 : 0);
    out[o++] = kAlphabet[v >> 18];
    out[o++] = kAlphabet[(v >> 12) & 63];
    if (i + 1 < size) out[o] = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace

std::string PCMCodec::encode(std::span<const float> samples) {
  if constexpr (std::endian::native == std::endian::big) {
    std::vector<float> copy(samples.begin(), samples.end());
    to_native_order(copy);  // swapping is its own inverse
    return encode_bytes(reinterpret_cast<const uint8_t*>(copy.data()), copy.size() * 4);
  }
  return encode_bytes(reinterpret_cast<const uint8_t*>(samples.data()), samples.size() * 4);
}

std::string PCMCodec::encode(std::span<const uint8_t> bytes) { return encode_bytes(bytes.data(), bytes.size()); }

std::optional<std::vector<float>> PCMCodec::decode(std::string_view text) {
  if (text.empty()) return std::vector<float>();
  if (text.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const size_t byte_count = text.size() / 4 * 3 - pad;
  if (byte_count % 4 != 0) return std::nullopt;
  std::vector<float> samples(byte_count / 4);
  if (!decode_into(text, reinterpret_cast<uint8_t*>(samples.data()), byte_count)) return std::nullopt;
  to_native_order(samples);
  return samples;
}

std::vector<float> PCMCodec::floats(std::span<const uint8_t> bytes) {
  std::vector<float> samples(bytes.size() / 4);
  if (!samples.empty()) std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  to_native_order(samples);
  return samples;
}

float PCMCodec::rms(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (float s : samples) sum += s * s;
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

}  // namespace quillet
