/*
 * Checks the sample codec against known text, malformed text and round trips that compare bits,
 * then the reading of raw bytes and the level. The expected strings fix the byte order as well as
 * the Base64 alphabet.
 */
#include "quillet/pcm_codec.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace quillet {
namespace {

using Floats = std::vector<float>;

// Comparing floats would not do: NaN differs from itself, and -0.0 equals 0.0.
std::vector<uint32_t> bits(const Floats& f) {
  std::vector<uint32_t> out;
  for (float x : f) out.push_back(std::bit_cast<uint32_t>(x));
  return out;
}

TEST(PCMCodec, EncodesAndDecodesKnownBlocks) {
  // 1.0f is the bytes 00 00 80 3F in little-endian order.
  EXPECT_EQ(PCMCodec::encode(Floats{1.0f}), "AACAPw==");
  EXPECT_EQ(PCMCodec::encode(Floats{}), "");
  EXPECT_EQ(PCMCodec::decode("AACAPw=="), Floats{1.0f});
  EXPECT_EQ(PCMCodec::decode("AAAAPwAAAL8="), (Floats{0.5f, -0.5f}));
  EXPECT_EQ(PCMCodec::decode(""), Floats{});
  const std::vector<uint8_t> five{1, 2, 3, 4, 5};
  // The byte overload takes any length, so 5 bytes are fine here though they are no whole number
  // of samples.
  EXPECT_EQ(PCMCodec::encode(five), "AQIDBAU=");
  EXPECT_EQ(PCMCodec::encode(std::vector<uint8_t>{0xFB, 0xFF}), "+/8=");
}

TEST(PCMCodec, DecodingIsStrict) {
  using namespace std::string_literals;
  // The s suffix keeps embedded NULs in the string, which a plain literal would cut off.
  for (const std::string& bad : {"AACA"s,      // valid Base64 of 3 bytes: not whole samples
                                 "AACAPw="s,   // length not a multiple of 4
                                 "AACA\nPw=="s, "AACAPw==\n"s, " AACAPw=="s, "AACA Pw="s,
                                 "AACAPw-_"s,  // URL-safe alphabet
                                 "AA=APw=="s, "AACAP==="s, "===="s, "AACAPw==AACAPw=="s, "AACAPw\x80="s,
                                 "AACAPwA\0"s, "AACA\0\0\0\0"s}) {
    EXPECT_EQ(PCMCodec::decode(bad), std::nullopt) << bad;
  }
}

TEST(PCMCodec, CarriesEverySampleBitForBit) {
  // One NaN here has its quiet bit clear, and arithmetic on it could change that; only a plain
  // copy of the bytes is sure to keep it.
  const Floats special{-0.0f, std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                       std::numeric_limits<float>::quiet_NaN(), std::bit_cast<float>(0x7FA00001u),
                       std::numeric_limits<float>::denorm_min(), 0.1f, -1e30f};
  // Every length modulo 3 of the byte count, so every padding form is exercised.
  for (size_t n = 0; n <= special.size(); ++n) {
    const Floats block(special.begin(), special.begin() + static_cast<long>(n));
    const std::string text = PCMCodec::encode(block);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = PCMCodec::decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(bits(*back), bits(block));
  }
}

TEST(PCMCodec, ReadsWholeSamplesFromBytes) {
  const std::vector<uint8_t> seven{0x00, 0x00, 0x80, 0x3F, 0xAA, 0xBB, 0xCC};
  // The first four bytes make 1.0f and the three left over are ignored.
  EXPECT_EQ(PCMCodec::floats(seven), Floats{1.0f});
  EXPECT_EQ(PCMCodec::floats(std::span(seven).first(3)), Floats{});
  EXPECT_EQ(PCMCodec::floats({}), Floats{});
}

TEST(PCMCodec, RmsLevel) {
  EXPECT_EQ(PCMCodec::rms(Floats{}), 0.0f);
  // Both squares are 0.25, so opposite signs don't cancel, and the result is exact.
  EXPECT_EQ(PCMCodec::rms(Floats{0.5f, -0.5f}), 0.5f);
  // The mean of 9 and 16 is 12.5.
  EXPECT_FLOAT_EQ(PCMCodec::rms(Floats{3.0f, 4.0f}), std::sqrt(12.5f));
  // Summed in single precision: 1e8 swallows the small squares that follow it.
  EXPECT_EQ(PCMCodec::rms(Floats{1e4f, 1.0f, 1.0f, 1.0f}), std::sqrt(1e8f / 4.0f));
}

}  // namespace
}  // namespace quillet
