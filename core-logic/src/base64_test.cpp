#include "quillet/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillet {
namespace {

std::string encode(std::string_view bytes) {
  return base64::encode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

TEST(Base64, EncodesAndDecodesStrictly) {
  const std::pair<std::string, std::string> pairs[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xFB\xFF", "+/8="}};
  for (const auto& [bytes, text] : pairs) {
    EXPECT_EQ(encode(bytes), text);
    EXPECT_EQ(base64::decode(text), bytes) << text;
  }
  // A length that is not a multiple of 4, padding out of place or too long, white space,
  // the URL alphabet.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "=Zg=", "Zm 9", "Zm9v\n", "-_8=", "===="}) {
    EXPECT_EQ(base64::decode(bad), std::nullopt) << bad;
  }
}

TEST(Base64, UrlAlphabetWithOptionalPadding) {
  EXPECT_EQ(base64::decode_url("-_8"), "\xFB\xFF");
  EXPECT_EQ(base64::decode_url("-_8="), "\xFB\xFF");
  EXPECT_EQ(base64::decode_url("YWI"), "ab");
  EXPECT_EQ(base64::decode_url(""), "");
  for (const char* bad : {"+_8", "-/8", "Y", "YWI==", "YW I"}) {
    EXPECT_EQ(base64::decode_url(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace quillet
