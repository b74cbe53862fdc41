#include "quillet/web_origin.h"

#include <gtest/gtest.h>

#include "quillet/navigation_policy.h"
#include "quillet/text.h"

namespace quillet {
namespace {

const std::string kHost = OriginRules::production().host();

TEST(WebOrigin, NormalisesSchemeHostAndPort) {
  struct Case {
    std::string scheme, host;
    std::optional<int> port;
    std::string description;
  } cases[] = {
      {"HTTPS", "Ex.Example.COM", 443, "https://ex.example.com"},
      {"https", "ex.com", 8443, "https://ex.com:8443"},
      {"http", "ex.com", 80, "http://ex.com"},
      {"http", "ex.com", 443, "http://ex.com:443"},
      {"https", "ex.com", 0, "https://ex.com"},
      {"ws", "ex.com", 0, "ws://ex.com"},
      {"ws", "ex.com", 80, "ws://ex.com:80"},
      {"ws", "ex.com", 443, "ws://ex.com:443"},
      {"http", "localhost", 3000, "http://localhost:3000"},
      {"https", "\xC3\x89T\xC3\x89.fr", std::nullopt, "https://\xC3\xA9t\xC3\xA9.fr"},
  };
  for (const Case& c : cases) EXPECT_EQ(WebOrigin(c.scheme, c.host, c.port).description(), c.description);
  EXPECT_EQ(WebOrigin("https", "a.com", 443), WebOrigin("https", "A.com", std::nullopt));
  EXPECT_NE(WebOrigin("https", "a.com", 8443), WebOrigin("https", "a.com", std::nullopt));
}

TEST(WebOrigin, ComesFromUrlsWithSchemeAndHost) {
  EXPECT_EQ(WebOrigin::from_string("HTTPS://Ex.com:443/path?q#f"), WebOrigin("https", "ex.com", std::nullopt));
  EXPECT_EQ(WebOrigin::from_string("http://[::1]:5173/")->host(), "[::1]");
  for (const char* none : {"mailto:a@b.com", "file:///tmp/x", "/relative/path", "http:///x", "not a url", ""}) {
    EXPECT_EQ(WebOrigin::from_string(none), std::nullopt) << none;
  }
  for (const char* loop : {"http://localhost", "http://127.0.0.1:9", "http://[::1]"}) {
    EXPECT_TRUE(WebOrigin::from_string(loop)->is_loopback()) << loop;
  }
  EXPECT_TRUE(WebOrigin("http", "::1", std::nullopt).is_loopback());
  EXPECT_FALSE(WebOrigin::from_string("http://127.0.0.2")->is_loopback());
}

TEST(OriginRules, ServerUrlFallsBackToTheProductionRoot) {
  const std::string root = "https://" + kHost + "/";
  struct Case {
    std::optional<std::string_view> requested;
    bool development;
    std::string expected;
  } cases[] = {
      {std::nullopt, true, root},
      {"http://localhost:5173/x", false, root},
      {"no url at all", true, root},
      {"mailto:a@b.com", true, root},
      {"http://localhost:5173/notes?x=1#f", true, "http://localhost:5173/"},
      {"http://LOCALHOST", true, "http://localhost/"},
      {"http://127.0.0.1:8080", true, "http://127.0.0.1:8080/"},
      {"http://[::1]:5173/a", true, "http://[::1]:5173/"},
      {"https://localhost:5173/", true, root},
      {"http://example.com/", true, root},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OriginRules::server_url(c.requested, c.development).text(), c.expected)
        << c.requested.value_or("(none)");
  }
  EXPECT_EQ(OriginRules::server_url("https://" + kHost + "/some/path?q", true).text(), root);
}

TEST(OriginRules, BridgeAndMicrophoneTrustOnlyTheMainFrameOfTrustedOrigins) {
  const OriginRules strict(OriginRules::production(), false), dev(OriginRules::production(), true);
  const WebOrigin production = OriginRules::production();
  const WebOrigin with443("https", kHost, 443), with8443("https", kHost, 8443);
  const WebOrigin local("http", "localhost", 5173), local_plain("http", "127.0.0.1", std::nullopt);
  const WebOrigin local_https("https", "localhost", 5173), ipv6("http", "[::1]", 5173);

  EXPECT_TRUE(strict.bridge_allowed(production, true));
  EXPECT_FALSE(strict.bridge_allowed(production, false));
  EXPECT_TRUE(strict.bridge_allowed(with443, true));
  EXPECT_FALSE(strict.bridge_allowed(with8443, true));
  EXPECT_FALSE(strict.bridge_allowed(local, true));
  EXPECT_TRUE(dev.bridge_allowed(local, true));
  EXPECT_TRUE(dev.bridge_allowed(local_plain, true));
  EXPECT_FALSE(dev.bridge_allowed(local, false));
  EXPECT_FALSE(dev.bridge_allowed(local_https, true));
  EXPECT_FALSE(dev.bridge_allowed(ipv6, true));

  EXPECT_TRUE(dev.media_capture_allowed(production, production, true));
  EXPECT_FALSE(dev.media_capture_allowed(production, production, false));
  EXPECT_FALSE(dev.media_capture_allowed(local, production, true));  // both trusted, but not the same
  EXPECT_FALSE(strict.media_capture_allowed(local, local, true));
}

// Navigations that the application's own page starts.
TEST(NavigationPolicy, DecidesEachScheme) {
  const WebOrigin app = OriginRules::production();
  const NavigationStart by_app{app, true};
  const std::string https_app = "https://" + kHost;
  using D = NavigationDecision;
  struct Case {
    std::string url;
    D main, sub;
  } cases[] = {
      {"about:blank", D::allow, D::allow},
      {"about:srcdoc", D::allow, D::allow},
      {"about:blank#x", D::cancel, D::cancel},
      {"about:config", D::cancel, D::cancel},
      {"blob:" + https_app + "/1234", D::allow, D::allow},
      {"blob:https://elsewhere.example/1234", D::cancel, D::allow},
      {"data:text/plain,hi", D::allow, D::allow},
      {https_app + "/other/path?q=1", D::allow, D::allow},
      {https_app + ":443/x", D::allow, D::allow},
      {"HTTPS://" + to_upper(kHost) + "/x", D::allow, D::allow},
      {"https://elsewhere.example/", D::open_externally, D::allow},
      {"http://" + kHost + "/", D::open_externally, D::allow},
      {"https:///nohost", D::open_externally, D::allow},
      {"mailto:a@b.com", D::open_externally, D::open_externally},
      {"tel:+123", D::open_externally, D::open_externally},
      {"maps:q=x", D::open_externally, D::open_externally},
      {"FaceTime:someone", D::open_externally, D::open_externally},
      {"javascript:alert(1)", D::cancel, D::cancel},
      {"file:///etc/passwd", D::cancel, D::cancel},
      {"quillet-help://video/intro", D::cancel, D::cancel},
      {"relative/path", D::cancel, D::cancel},
  };
  for (const Case& c : cases) {
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(NavigationPolicy::decide(*url, true, app, by_app), c.main) << c.url;
    EXPECT_EQ(NavigationPolicy::decide(*url, false, app, by_app), c.sub) << c.url;
  }
}

// A blob address carries the origin of the page that made it; only the application's own
// may replace the application's page. Odd forms name no origin and never do. The engine does
// not say who started the navigation: the blob's maker stands in.
TEST(NavigationPolicy, BlobPagesReplaceTheMainFrameOnlyWhenTheApplicationMadeThem) {
  using D = NavigationDecision;
  struct Case {
    std::string app, url;
    D main;
  } cases[] = {
      {"https://" + kHost, "blob:https://" + kHost + "/6d1c-4e2f", D::allow},
      {"https://" + kHost, "BLOB:HTTPS://" + to_upper(kHost) + "/6d1c", D::allow},
      {"https://" + kHost, "blob:https://" + kHost + ":443/6d1c", D::allow},
      {"https://" + kHost, "blob:https://" + kHost + "/6d1c?q#frag", D::allow},
      {"http://127.0.0.1:5173", "blob:http://127.0.0.1:5173/6d1c", D::allow},
      // Another site, in whatever disguise.
      {"https://" + kHost, "blob:https://evil.example/6d1c", D::cancel},
      {"https://" + kHost, "blob:https://" + kHost + ".evil.example/6d1c", D::cancel},
      {"https://" + kHost, "blob:https://" + kHost + "@evil.example/6d1c", D::cancel},
      {"https://" + kHost, "blob:https://evil.example#@" + kHost + "/", D::cancel},
      {"https://" + kHost, "blob:https://evil.example/#https://" + kHost + "/", D::cancel},
      {"https://" + kHost, "blob:https://evil.example?https://" + kHost + "/", D::cancel},
      // The application's host, but another origin.
      {"https://" + kHost, "blob:http://" + kHost + "/6d1c", D::cancel},
      {"https://" + kHost, "blob:https://" + kHost + ":8443/6d1c", D::cancel},
      {"https://" + kHost, "blob:https://" + kHost + "./6d1c", D::cancel},
      {"https://" + kHost, "blob:wss://" + kHost + "/6d1c", D::cancel},
      {"http://127.0.0.1:5173", "blob:http://127.0.0.1/6d1c", D::cancel},
      {"http://127.0.0.1:5173", "blob:http://127.0.0.1:5174/6d1c", D::cancel},
      // Forms that name no origin at all.
      {"https://" + kHost, "blob:", D::cancel},
      {"https://" + kHost, "blob:null/6d1c", D::cancel},
      {"https://" + kHost, "blob:6d1c", D::cancel},
      {"https://" + kHost, "blob://" + kHost + "/6d1c", D::cancel},
      {"https://" + kHost, "blob:blob:https://" + kHost + "/6d1c", D::cancel},
      {"https://" + kHost, "blob:https:" + kHost + "/6d1c", D::cancel},
      {"https://" + kHost, "blob:https:///6d1c", D::cancel},
      {"https://" + kHost, "blob:https%3A//" + kHost + "/6d1c", D::cancel},
      {"https://" + kHost, "blob:https:\\\\" + kHost + "/6d1c", D::cancel},
      {"https://" + kHost, "blob:file:///tmp/6d1c", D::cancel},
      {"https://" + kHost, "blob:about:blank", D::cancel},
      {"https://" + kHost, "blob:data:text/html,x", D::cancel},
      {"https://" + kHost, "blob:https://user:pw@" + kHost + "/6d1c", D::cancel},
      {"https://" + kHost, "blob:https://@" + kHost + "/6d1c", D::cancel},
  };
  for (const Case& c : cases) {
    const auto app = WebOrigin::from_string(c.app);
    const auto url = Url::parse(c.url);
    ASSERT_TRUE(app && url) << c.url;
    const NavigationStart unknown{std::nullopt, true};
    EXPECT_EQ(NavigationPolicy::decide(*url, true, *app, unknown), c.main) << c.url << " in " << c.app;
    EXPECT_EQ(NavigationPolicy::decide(*url, false, *app, unknown), D::allow) << c.url << " in a subframe of " << c.app;
  }
}

// A local document in the main frame stands in for the application's page, bridge and
// capture; it comes only from a frame of the application's origin. Where nobody says who
// started it, an address without an origin of its own is refused once the window shows the
// application's page, and a new window's first empty document still loads. In a subframe
// who started it does not matter.
TEST(NavigationPolicy, LocalPagesReplaceTheMainFrameOnlyWhenTheApplicationStartsThem) {
  using D = NavigationDecision;
  const WebOrigin app = OriginRules::production();
  const std::string https_app = "https://" + kHost;
  const WebOrigin embed = *WebOrigin::from_string("https://embed.example");
  const WebOrigin app_host_other_port = *WebOrigin::from_string(https_app + ":8443");
  // Who started it, and whether the window shows the application's page yet.
  const NavigationStart by_app{app, true}, by_app_first{app, false}, by_other{embed, true},
      by_other_first{embed, false}, by_app_host_other_port{app_host_other_port, true},
      by_unnamed_other{std::nullopt, true, true}, unknown{std::nullopt, true}, unknown_first{std::nullopt, false};
  struct Case {
    std::string url;
    D app, other, unknown, unknown_first, sub;
  } cases[] = {
      {"about:blank", D::allow, D::cancel, D::cancel, D::allow, D::allow},
      {"about:srcdoc", D::allow, D::cancel, D::cancel, D::allow, D::allow},
      // Other spellings are no blank page: refused whoever asks.
      {"ABOUT:BLANK", D::cancel, D::cancel, D::cancel, D::cancel, D::cancel},
      {"About:blank", D::cancel, D::cancel, D::cancel, D::cancel, D::cancel},
      {"about:BLANK", D::cancel, D::cancel, D::cancel, D::cancel, D::cancel},
      {"about:blank#x", D::cancel, D::cancel, D::cancel, D::cancel, D::cancel},
      {"about:blank?x", D::cancel, D::cancel, D::cancel, D::cancel, D::cancel},
      {"about:srcdoc#x", D::cancel, D::cancel, D::cancel, D::cancel, D::cancel},
      {"about:", D::cancel, D::cancel, D::cancel, D::cancel, D::cancel},
      {"about:config", D::cancel, D::cancel, D::cancel, D::cancel, D::cancel},
      {"blob:" + https_app + "/6d1c", D::allow, D::cancel, D::allow, D::allow, D::allow},
      {"blob:https://embed.example/6d1c", D::cancel, D::cancel, D::cancel, D::cancel, D::allow},
      {"data:text/html,Sign%20in%20again", D::allow, D::cancel, D::cancel, D::allow, D::allow},
      {"DATA:text/html;base64,PHA+", D::allow, D::cancel, D::cancel, D::allow, D::allow},
      {"javascript:alert(1)", D::cancel, D::cancel, D::cancel, D::cancel, D::cancel},
      {"JavaScript:void(0)", D::cancel, D::cancel, D::cancel, D::cancel, D::cancel},
      {"filesystem:" + https_app + "/temporary/x.html", D::cancel, D::cancel, D::cancel, D::cancel, D::cancel},
      {"filesystem:https://embed.example/temporary/x.html", D::cancel, D::cancel, D::cancel, D::cancel, D::cancel},
      // Another site's address goes to the browser whoever starts it; the application's own
      // never replaces its page for another origin's frame.
      {https_app + "/notes", D::allow, D::cancel, D::allow, D::allow, D::allow},
      {"HTTPS://" + kHost + ":443/notes?x#y", D::allow, D::cancel, D::allow, D::allow, D::allow},
      {"https://embed.example/sign-in", D::open_externally, D::open_externally, D::open_externally,
       D::open_externally, D::allow},
  };
  for (const Case& c : cases) {
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(NavigationPolicy::decide(*url, true, app, by_app), c.app) << c.url;
    EXPECT_EQ(NavigationPolicy::decide(*url, true, app, by_app_first), c.app) << c.url;
    EXPECT_EQ(NavigationPolicy::decide(*url, true, app, by_other), c.other) << c.url;
    EXPECT_EQ(NavigationPolicy::decide(*url, true, app, by_other_first), c.other) << c.url;
    EXPECT_EQ(NavigationPolicy::decide(*url, true, app, by_app_host_other_port), c.other) << c.url;
    EXPECT_EQ(NavigationPolicy::decide(*url, true, app, by_unnamed_other), c.other) << c.url;
    EXPECT_EQ(NavigationPolicy::decide(*url, true, app, unknown), c.unknown) << c.url;
    EXPECT_EQ(NavigationPolicy::decide(*url, true, app, unknown_first), c.unknown_first) << c.url;
    for (const NavigationStart& start : {by_app, by_other, by_unnamed_other, unknown, unknown_first}) {
      EXPECT_EQ(NavigationPolicy::decide(*url, false, app, start), c.sub) << c.url << " in a subframe";
    }
  }
}

// The request of a main-frame document says who started it (its Sec-Fetch-Site header, set by
// the engine alone, and the Referer the starting frame may leave out): the user, the
// application or its page reload or move the page; another origin's frame does not.
TEST(NavigationPolicy, TheRequestForTheApplicationsPageSaysWhoStartedIt) {
  using D = NavigationDecision;
  const WebOrigin app = OriginRules::production();
  const std::string https_app = "https://" + kHost;
  const std::string same_site = "https://embed." + kHost + "/";
  struct Case {
    std::string url, fetch_site, referrer;
    D main;
  } cases[] = {
      // The first load, a Reload, Try Again: the application itself.
      {https_app + "/", "none", "", D::allow},
      // The page moves itself, or its server sends it on, with or without a referrer.
      {https_app + "/notes", "same-origin", https_app + "/", D::allow},
      {https_app + "/notes", "same-origin", "", D::allow},
      // A sign-in elsewhere sends the page's own request back.
      {https_app + "/notes", "cross-site", https_app + "/", D::allow},
      // Another origin's frame, named or not, of the same site or not.
      {https_app + "/notes", "same-site", same_site, D::cancel},
      {https_app + "/notes", "same-site", "", D::cancel},
      {https_app + "/notes", "cross-site", "https://embed.example/x", D::cancel},
      {https_app + "/notes", "cross-site", "", D::cancel},
      {https_app + "/notes", "cross-site", "not an address", D::cancel},
      // A request that says nothing is decided as before.
      {https_app + "/notes", "", "", D::allow},
      // Another site's address goes to the browser whoever starts it.
      {"https://embed.example/x", "none", "", D::open_externally},
      {"https://embed.example/x", "same-origin", "", D::open_externally},
      {"https://embed.example/x", "cross-site", https_app + "/", D::open_externally},
  };
  for (const Case& c : cases) {
    const auto url = Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    const NavigationStart start = NavigationPolicy::start_of_request(*url, c.fetch_site, c.referrer, true);
    EXPECT_EQ(NavigationPolicy::decide(*url, true, app, start), c.main)
        << c.url << " " << c.fetch_site << " from " << c.referrer;
    EXPECT_EQ(NavigationPolicy::decide(*url, false, app, start), D::allow) << c.url << " in a subframe";
  }
}

// A request for a new window says who asked by its Referer: only the application's own frames
// bring its addresses into the view; everything else it may hand on goes to the browser.
TEST(NavigationPolicy, OnlyTheApplicationsFramesBringItsAddressesIntoTheViewForANewWindow) {
  using N = NewWindowDecision;
  const WebOrigin app = OriginRules::production();
  const std::string https_app = "https://" + kHost;
  struct Case {
    std::string url, referrer;
    N decision;
  } cases[] = {
      // The application's page or its own frame, with the address or only the origin.
      {https_app + "/notes", https_app + "/day/2024-01-02?q=a", N::load_in_view},
      {https_app + "/notes", https_app + "/", N::load_in_view},
      {"HTTPS://" + kHost + ":443/notes", https_app, N::load_in_view},
      // Another origin's frame: another site, the same site, another port or scheme.
      {https_app + "/notes", "https://embed.example/x", N::open_externally},
      {https_app + "/notes", "https://embed." + kHost + "/", N::open_externally},
      {https_app + "/notes", https_app + ":8443/", N::open_externally},
      {https_app + "/notes", "http://" + kHost + "/", N::open_externally},
      // A frame that left its referrer out, or an opaque one.
      {https_app + "/notes", "", N::open_externally},
      {https_app + "/notes", "null", N::open_externally},
      {https_app + "/notes", "not an address", N::open_externally},
      // Other addresses go to the browser when it takes them, whoever asks.
      {"https://embed.example/x", https_app + "/", N::open_externally},
      {"mailto:a@b.test", "", N::open_externally},
      {"javascript:alert(1)", https_app + "/", N::drop},
      {"about:blank", https_app + "/", N::drop},
      {"blob:" + https_app + "/6d1c", https_app + "/", N::drop},
      {"file:///etc/passwd", https_app + "/", N::drop},
  };
  for (const Case& c : cases) {
    const auto url = Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    for (bool shown : {true, false}) {
      const NavigationStart start = NavigationPolicy::start_of_new_window(c.referrer, shown);
      EXPECT_EQ(NavigationPolicy::decide_new_window(*url, app, start), c.decision) << c.url << " from " << c.referrer;
    }
  }
}

TEST(NavigationPolicy, GatesWhatLeavesTheApplication) {
  struct Case {
    const char* url;
    bool safe, page_may_open;
  } cases[] = {
      {"https://ex.com/a", true, true},   {"HTTPS://ex.com", true, true}, {"http://ex.com", true, false},
      {"MAILTO:a@b.com", true, false},    {"tel:1", true, false},         {"ftp://ex.com", false, false},
      {"https:///x", true, false},        {"javascript:x", false, false}, {"x/y", false, false},
  };
  for (const Case& c : cases) {
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(NavigationPolicy::is_safe_external(*url), c.safe) << c.url;
    EXPECT_EQ(NavigationPolicy::is_allowed_open_external(*url), c.page_may_open) << c.url;
  }
}

}  // namespace
}  // namespace quillet
