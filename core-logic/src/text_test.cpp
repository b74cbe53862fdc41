/*
 * Checks case mapping and both trims with non-ASCII text, including characters written as raw
 * UTF-8 bytes.
 */
#include "quillet/text.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

TEST(Text, FoldsCaseOverAllOfUnicode) {
  EXPECT_EQ(to_lower("HTTPS://Ex.COM"), "https://ex.com");
  EXPECT_EQ(to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");         // ÉTÉ
  EXPECT_EQ(to_lower("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");            // ΣΑ
  // One letter becomes two here. The literal is split because "\x9Fe" would take the "e" as
  // another hex digit.
  EXPECT_EQ(to_upper("stra\xC3\x9F" "e"), "STRASSE");                     // ß
  EXPECT_EQ(to_upper("f5,"), "F5,");
}

TEST(Text, TrimsSpacesOrAllWhiteSpace) {
  const std::string nbsp = "\xC2\xA0", ideographic = "\xE3\x80\x80";
  EXPECT_EQ(trim_spaces(" \t" + nbsp + "cmd+k" + ideographic + " "), "cmd+k");
  // The newline stays, unlike with trim_whitespace below.
  EXPECT_EQ(trim_spaces("cmd+k\n"), "cmd+k\n");
  EXPECT_EQ(trim_spaces(" \t "), "");
  EXPECT_EQ(trim_whitespace("\r\n http://h \n\t" + nbsp), "http://h");
  EXPECT_EQ(trim_whitespace("\xE2\x80\xA8x\xC2\x85"), "x");  // line and next-line separators
  EXPECT_EQ(trim_whitespace(""), "");
}

}  // namespace
}  // namespace quillet
