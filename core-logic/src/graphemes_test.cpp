/*
 * Checks counting, limit tests, prefixes and splitting on text where bytes and characters
 * disagree: combining marks, ZWJ emoji, flags, CR LF and ill-formed bytes. A table drives the
 * counts, while cuts are compared with the exact bytes expected.
 */
#include "quillet/graphemes.h"

#include <gtest/gtest.h>

#include <string>

namespace quillet {
namespace {

const std::string kFamily = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // ZWJ sequence
const std::string kFlag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // two regional indicators
const std::string kEAcute = "e\xCC\x81";                       // e + combining acute

TEST(Graphemes, CountsUserPerceivedCharacters) {
  struct Case {
    std::string text;
    size_t count;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\r\nb", 3},  // CR LF is one character
      {"\n\r", 2},
      {kEAcute, 1},
      {"x" + kEAcute + "y", 3},  // the ASCII letter before a combining mark joins it
      {kFamily, 1},
      {kFlag + kFlag, 2},
      {"\xC3\xA9t\xC3\xA9", 3},
      {"\xFF\xFE", 2},  // ill-formed bytes count, never crash
  };
  for (const Case& c : cases) EXPECT_EQ(grapheme_count(c.text), c.count) << c.text;
}

TEST(Graphemes, CutsKeepWholeCharacters) {
  EXPECT_EQ(grapheme_prefix("abc", 2), "ab");
  EXPECT_EQ(grapheme_prefix("abc", 0), "");
  EXPECT_EQ(grapheme_prefix("abc", 9), "abc");
  // The hand walk takes "a", then stops at "e" because a non-ASCII byte follows. ICU joins the
  // three bytes of kEAcute, so the cut falls at byte 4.
  EXPECT_EQ(grapheme_prefix("a" + kEAcute + "b", 2), "a" + kEAcute);
  EXPECT_EQ(grapheme_prefix(kFamily + kFamily, 1), kFamily);
  EXPECT_EQ(grapheme_prefix("a\r\nb", 2), "a\r\n");
  EXPECT_EQ(split_graphemes("a" + kFlag + "\r\n"), (std::vector<std::string_view>{"a", kFlag, "\r\n"}));
}

TEST(Graphemes, AtMostStopsAtTheLimit) {
  std::string emoji64;
  for (int i = 0; i < 64; ++i) emoji64 += kFamily;
  // Each kFamily is 18 bytes, so the byte-size shortcut cannot answer and all 64 characters are
  // walked.
  EXPECT_TRUE(graphemes_at_most(emoji64, 64));
  EXPECT_FALSE(graphemes_at_most(emoji64 + "x", 64));
  // The walk ends after 65 characters, not a million.
  EXPECT_FALSE(graphemes_at_most(std::string(1 << 20, 'a'), 64));
  EXPECT_TRUE(graphemes_at_most("", 0));
}

}  // namespace
}  // namespace quillet
