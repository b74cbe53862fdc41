/*
 * Checks Url::parse, Url::query_items and percent_decode against fixed inputs. One table sets how
 * accepted text splits into parts, another lists text that must give no Url, and the last test
 * decodes the items of a query that parse has split off. Throughout, an absent part stays distinct
 * from one that is present but empty.
 */
#include "quillet/url.h"

#include <gtest/gtest.h>

namespace quillet {
namespace {

using O = std::optional<std::string_view>;

// Parts come back as written: "Example.COM" keeps its capitals and "%25en0" its escape. Lowering
// the case is left to WebOrigin.
TEST(Url, SplitsIntoParts) {
  struct Case {
    const char* text;
    O scheme, user, password, host;
    std::optional<uint16_t> port;
    std::string_view path;
    O query, fragment;
  } cases[] = {
      {"https://Example.COM:8443/a/b?x=1#top", "https", {}, {}, "Example.COM", 8443, "/a/b", "x=1", "top"},
      {"http://u:p@h/", "http", "u", "p", "h", {}, "/", {}, {}},
      {"http://u@h", "http", "u", {}, "h", {}, "", {}, {}},
      {"http://:@h", "http", "", "", "h", {}, "", {}, {}},
      {"http://h:/x", "http", {}, {}, "h", {}, "/x", {}, {}},  // empty port: none
      {"http://h:0", "http", {}, {}, "h", 0, "", {}, {}},
      {"http://[::1]:5173/", "http", {}, {}, "[::1]", 5173, "/", {}, {}},
      {"http://[fe80::1%25en0]/", "http", {}, {}, "[fe80::1%25en0]", {}, "/", {}, {}},
      {"file:///tmp/x", "file", {}, {}, "", {}, "/tmp/x", {}, {}},
      {"mailto:someone@example.com", "mailto", {}, {}, {}, {}, "someone@example.com", {}, {}},
      {"about:blank#x", "about", {}, {}, {}, {}, "blank", {}, "x"},
      {"quillet://sign-in?", "quillet", {}, {}, "sign-in", {}, "", "", {}},
      {"HTTP://h#", "HTTP", {}, {}, "h", {}, "", {}, ""},
      {"a/b:c", {}, {}, {}, {}, {}, "a/b:c", {}, {}},
      {"//h/p", {}, {}, {}, "h", {}, "/p", {}, {}},
      {"localhost:5173", "localhost", {}, {}, {}, {}, "5173", {}, {}},
      {"data:text/plain,a%20b", "data", {}, {}, {}, {}, "text/plain,a%20b", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = Url::parse(c.text);
    // Ends the test before the checks below dereference an empty optional.
    ASSERT_TRUE(url);
    EXPECT_EQ(url->text(), c.text);
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->user(), c.user);
    EXPECT_EQ(url->password(), c.password);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->query(), c.query);
    EXPECT_EQ(url->fragment(), c.fragment);
  }
}

TEST(Url, RefusesWhatIsNoUri) {
  // 65536 is one more than a uint16_t port can hold, and "%4" is an escape cut short. "1abc:x"
  // fails both ways: a scheme cannot start with a digit, and a relative path cannot have a colon
  // before its first slash.
  for (const char* text : {"", " http://h/", "http://h/ ", "http://exa mple.com/", "http://h/\n", "http://h/a b",
                           "http://h/%zz", "http://h/%4", "http://h:65536/", "http://h:8o/", "http://h:1:2/",
                           "http://[::1/", "http://[nothex]/", "http://[::1]x/", "http://a@b@c/", "http://h/<b>",
                           "http://h/#a#b", "http://h/p[1]", "1abc:x", "a:b:c d", "http://h/\xC3\xA9",
                           "http://ex\xC3\xA4mple.com/", "http://[fe80::1%en0]/", "http://h\\x/"}) {
    EXPECT_FALSE(Url::parse(text)) << text;
  }
}

TEST(Url, QueryItemsAreDecodedAndKeepTheirOrder) {
  // A "+" stays a plus and does not become a space, so "a%2Bb+c" reads as "a+b+c".
  auto items = Url::parse("https://h/p?client=web&client=app&x&challenge=a%2Bb+c&=v&e=")->query_items();
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, (std::vector<QueryItem>{{"client", "web"},
                                            {"client", "app"},
                                            {"x", std::nullopt},
                                            {"challenge", "a+b+c"},
                                            {"", "v"},
                                            {"e", ""}}));
  EXPECT_EQ(Url::parse("https://h/p")->query_items(), std::nullopt);
  EXPECT_EQ(Url::parse("https://h/p?")->query_items(), std::vector<QueryItem>{});
  // One bad escape fails the whole text, though "%41" alone would decode.
  EXPECT_EQ(percent_decode("%41%zz"), std::nullopt);
  EXPECT_EQ(percent_decode("%e2%82%AC"), "\xE2\x82\xAC");
}

}  // namespace
}  // namespace quillet
