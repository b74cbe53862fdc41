/*
 * Runs start_url and is_return over tables of addresses. Many of the refused rows change one thing
 * in an accepted address, such as the port, the case of a value or a trailing slash, so a failing
 * row points at the rule that broke. The accepted rows also show that the order of query items and
 * unknown items do not matter.
 */
#include "quillet/sign_in_rules.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

// Exactly the length the rule demands; rows with 42 and 44 characters test both sides. The
// parentheses matter, since braces would make a string of two characters.
const std::string kChallenge(43, 'C');
// Without a port this origin matches an address with :443, the https default, but not one with
// :8443.
const WebOrigin kApp("https", "notes.example.com", std::nullopt);

// The provider goes into the path as given, so a row can pair an address with a different provider
// name.
std::string start(const std::string& provider, const std::string& query) {
  return "https://notes.example.com/api/v1/auth/sso/" + provider + "/start?" + query;
}

TEST(ProviderSignInTest, StartAddress) {
  const std::string good = "client=app&challenge=" + kChallenge;
  struct Case {
    std::string text;
    std::string provider;
    bool accepted;
  };
  const Case cases[] = {
      {start("google", good), "google", true},
      {start("apple", "x=1&challenge=" + kChallenge + "&client=app"), "apple", true},
      {start("microsoft", "client=web&client=app&challenge=" + kChallenge), "microsoft", true},
      {"HTTPS://NOTES.EXAMPLE.COM:443/api/v1/auth/sso/google/start?" + good, "google", true},
      {start("Google", good), "Google", false},
      {start("github", good), "github", false},
      {start("google", good), "apple", false},
      {"https://evil.example.com/api/v1/auth/sso/google/start?" + good, "google", false},
      {"http://notes.example.com/api/v1/auth/sso/google/start?" + good, "google", false},
      {"https://notes.example.com:8443/api/v1/auth/sso/google/start?" + good, "google", false},
      {"https://u@notes.example.com/api/v1/auth/sso/google/start?" + good, "google", false},
      {"https://u:p@notes.example.com/api/v1/auth/sso/google/start?" + good, "google", false},
      {start("google", good) + "#f", "google", false},
      {"https://notes.example.com/api/v1/auth/sso/google/start", "google", false},
      {"https://notes.example.com/api/v1/auth/sso/google/start/?" + good, "google", false},
      {start("google", "client=APP&challenge=" + kChallenge), "google", false},
      {start("google", "challenge=" + kChallenge), "google", false},
      {start("google", "client=app&challenge=" + std::string(42, 'C')), "google", false},
      {start("google", "client=app&challenge=" + std::string(44, 'C')), "google", false},
      {start("google", "client=app&challenge"), "google", false},
      {"not a url", "google", false},
  };
  for (const Case& c : cases) {
    const auto url = ProviderSignIn::start_url(c.text, c.provider, kApp);
    EXPECT_EQ(url.has_value(), c.accepted) << c.text << " / " << c.provider;
    if (url) {
      // The row in capitals with an explicit port must come back spelled as it went in.
      EXPECT_EQ(url->text(), c.text) << "handed on unchanged";
    }
  }
}

TEST(ProviderSignInTest, ReturnAddress) {
  // The prefix is 23 characters long, so this address is exactly at the limit of 1024; the row
  // that adds one "x" must be refused.
  const std::string longReturn = "quillet://sign-in?code=" + std::string(1024 - 23, 'x');
  ASSERT_EQ(longReturn.size(), 1024u);
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {"quillet://sign-in?code=x", true},
      {"QUILLET://SIGN-IN?x", true},
      {"quillet://sign-in?", true},
      {longReturn, true},
      {longReturn + "x", false},
      {"quillet://sign-in", false},
      {"quillet://other?x=1", false},
      {"https://sign-in?x=1", false},
      {"quillet:sign-in?x=1", false},
  };
  for (const Case& c : cases) {
    // The parse result is dereferenced unchecked, so even refused rows must be parseable
    // addresses.
    EXPECT_EQ(ProviderSignIn::is_return(*Url::parse(c.text)), c.accepted) << c.text;
  }
}

}  // namespace
}  // namespace quillet
