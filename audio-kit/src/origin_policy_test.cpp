/*
 * Runs OriginPolicy through tables of origins and patterns, with no fixture or shared state. The
 * first test asks isAllowed about each origin twice, against an exact list and an any-port list,
 * so a row shows where the two kinds of pattern differ. The second feeds normalizePattern raw
 * input and expects either the cleaned text or nothing.
 */
#include "quillet/audiokit/origin_policy.h"

#include <gtest/gtest.h>

namespace quillet::audiokit {
namespace {

TEST(OriginPolicy, IsAllowedDecidesEachOriginAgainstExactAndAnyPortPatterns) {
  // The port is part of an exact pattern: localhost on port 3000 passes, while localhost without a
  // port doesn't.
  const std::vector<std::string> exact = {"https://app.example.com", "http://localhost:3000"};
  // Matches with a port or without one, but the scheme and the whole host must still agree, so a
  // longer host that merely begins with app.example.com is refused.
  const std::vector<std::string> any_port = {"https://app.example.com:*"};
  struct Case {
    std::optional<std::string> origin;
    bool byExact;
    bool byAnyPort;
  };
  const Case cases[] = {
      {std::nullopt, false, false},
      {"", false, false},
      {"   ", false, false},
      {"null", false, false},
      {" NULL\t", false, false},
      {"https://app.example.com", true, true},
      {" \tHTTPS://App.Example.COM//", true, true},
      {"\xC2\xA0https://app.example.com\xE2\x80\x83", true, true},  // wide spaces are trimmed
      {"https://app.example.com\n", false, false},                   // line breaks are not
      {"https://app.example.com:8443", false, true},
      {"http://localhost:3000", true, false},
      {"http://localhost", false, false},
      {"https://app.example.com/path", false, false},
      {"https://user@app.example.com", false, false},
      {"https://app.example.com?x=1", false, false},
      {"https://app.example.com#frag", false, true},  // fragments are not refused; exact compare fails
      {"app.example.com", false, false},
      {"https://", false, false},
      {"https://app example.com", false, false},
      {"http://app.example.com", false, false},
      {"https://app.example.com.evil.test", false, false},
  };
  for (const Case& c : cases) {
    // An absent origin has no text to print, so the trace gives it a label that sets it apart from
    // the empty-string row.
    SCOPED_TRACE(c.origin.value_or("<absent>"));
    EXPECT_EQ(OriginPolicy::isAllowed(c.origin, exact), c.byExact);
    EXPECT_EQ(OriginPolicy::isAllowed(c.origin, any_port), c.byAnyPort);
  }
  // Patterns are compared as given: an upper-case pattern never matches.
  EXPECT_FALSE(OriginPolicy::isAllowed("https://app.example.com", {"https://App.example.com"}));
  // With no patterns the loop has nothing to match, so even a well-formed origin is refused.
  EXPECT_FALSE(OriginPolicy::isAllowed("https://app.example.com", {}));
}

TEST(OriginPolicy, NormalizePatternCanonicalisesOrRefuses) {
  // Slashes are stripped before the wildcard is looked for, which is why input with slashes after
  // :* still comes out ending in :*.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  HTTPS://App.Example.com///\n", "https://app.example.com"},
      {"http://localhost:3000/", "http://localhost:3000"},
      {"https://app.example.com:*", "https://app.example.com:*"},
      {"https://app.example.com:*//", "https://app.example.com:*"},
      {"", std::nullopt},
      {" / ", std::nullopt},
      {"ftp://app.example.com", std::nullopt},
      {"app.example.com", std::nullopt},
      {"https://", std::nullopt},
      {"https://app.example.com/path", std::nullopt},
      {"https://app.example.com?q", std::nullopt},
      {"https://app.example.com#f", std::nullopt},
      {"https://user@app.example.com", std::nullopt},
      {"https://*.example.com", std::nullopt},
      {"https://app.example.com:abc", std::nullopt},
  };
  for (const auto& [input, want] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(OriginPolicy::normalizePattern(input), want);
  }
}

}  // namespace
}  // namespace quillet::audiokit
