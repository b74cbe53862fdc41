#include "quillet/base64.h"

#include <array>
#include <bit>
#include <cstring>

namespace quillet::base64 {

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

}  // namespace

std::string encode(std::span<const uint8_t> bytes) {
  const uint8_t* data = bytes.data();
  const size_t size = bytes.size();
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

std::optional<size_t> decoded_size(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return 0;
  size_t pad = 0;
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  return text.size() / 4 * 3 - pad;
}

bool decode_into(std::string_view text, uint8_t* out, size_t out_size) {
  if (text.empty()) return out_size == 0;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const size_t groups = text.size() / 4;
  // Every group but the last stores 4 bytes, the fourth overwritten by the next group,
  // which keeps the hot loop to one store; bad characters are collected into one test at
  // the end.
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

std::optional<std::string> decode(std::string_view text) {
  const std::optional<size_t> size = decoded_size(text);
  if (!size) return std::nullopt;
  std::string out(*size, '\0');
  if (!decode_into(text, reinterpret_cast<uint8_t*>(out.data()), out.size())) return std::nullopt;
  return out;
}

std::optional<std::string> decode_url(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '+' || c == '/') return std::nullopt;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (standard.size() % 4 != 0) standard.push_back('=');
  return decode(standard);
}

}  // namespace quillet::base64
