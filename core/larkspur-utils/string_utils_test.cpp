/*
 * Pins the edge cases of the string helpers: splitting, trimming, replacing, lowercasing, prefix
 * and suffix checks, path joining and name lookup. Tests share no state; expected results are
 * literals.
 */
#include "larkspur-utils/string_utils.h"

#include <gtest/gtest.h>

#include <vector>

namespace larkspur {
namespace {

using Pieces = std::vector<std::string>;

TEST(StringUtils, SplitKeepsEmptyPieces) {
  EXPECT_EQ(split("a,b", ","), (Pieces{"a", "b"}));
  EXPECT_EQ(split("a,,b", ","), (Pieces{"a", "", "b"}));
  EXPECT_EQ(split("a,", ","), (Pieces{"a", ""}));
  EXPECT_EQ(split("", ","), (Pieces{""}));
  EXPECT_EQ(split("a::b", "::"), (Pieces{"a", "b"}));
}

TEST(StringUtils, TrimReplaceAndCase) {
  EXPECT_EQ(trim(" \t a b \t", " \t"), "a b");
  EXPECT_EQ(trim(" \t \t", " \t"), "");
  // Inserted text is not scanned again: three letters become two each, giving six, where a rescan
  // would never end.
  EXPECT_EQ(replace_all("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(replace_all("one two", " ", "\xE2\x96\x81"), "one\xE2\x96\x81two");
  // Only ASCII letters change; the two UTF-8 bytes of the accented capital pass through untouched.
  EXPECT_EQ(to_lowercase("Identify_SPEAKERS \xC3\x89"), "identify_speakers \xC3\x89");
  EXPECT_TRUE(starts_with("abc", ""));
  EXPECT_FALSE(starts_with("ab", "abc"));
  EXPECT_TRUE(ends_with("abc", "bc"));
  EXPECT_FALSE(ends_with("c", "bc"));
}

TEST(StringUtils, AppendPathComponentJoinsWithOneSlash) {
  // At most one slash is dropped from each side, so "/models//" keeps one before the joining
  // slash. An empty side adds no slash.
  struct Case {
    const char* base;
    const char* component;
    const char* joined;
  } cases[] = {
      {"/models", "encoder.ort", "/models/encoder.ort"},
      {"/models/", "/encoder.ort", "/models/encoder.ort"},
      {"/models//", "encoder.ort", "/models//encoder.ort"},
      {"", "encoder.ort", "encoder.ort"},
      {"/models", "", "/models"},
      {"/models/", "/", "/models"},
      {"", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(append_path_component(c.base, c.component), c.joined) << c.base << " + " << c.component;
}

TEST(StringUtils, NameToIndexKeepsLastPosition) {
  const auto index = name_to_index({"logits", "state", "logits"});
  // The repeated name first maps to 0, then position 2 replaces it.
  EXPECT_EQ(index.at("logits"), 2);
  EXPECT_EQ(index.at("state"), 1);
  EXPECT_EQ(index.size(), 2u);
}

}  // namespace
}  // namespace larkspur
