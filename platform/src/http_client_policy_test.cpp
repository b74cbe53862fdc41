// What the client refuses: schemes, redirects, unpinned addresses, proxies, bad answers.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "quillet/platform/http_client.h"
#include "testing/http_test_server.h"

namespace quillet::platform {
namespace {

using testing::HttpScript;
using testing::HttpTestServer;
using testing::loopbackRequest;
using Code = HttpError::Code;

// Each test gets its own client and server, so request counts start at zero.
class HttpPolicyTest : public ::testing::Test {
 protected:
  std::unique_ptr<HttpClient> client = makeCurlHttpClient();
  HttpTestServer server;
};

TEST_F(HttpPolicyTest, RequestsOutsideTheAllowedSchemesOrWithBadFieldsAreRefused) {
  // The path has an answer, so a request that wrongly got through would succeed instead of failing
  // for another reason.
  server.script("/x", {.body = "x"});
  // Besides the schemes, the cases cover a header value with a line break, which would smuggle in
  // a second header, a header name with a space, and a pin that is a host name where a numeric
  // address is needed.
  struct Case {
    std::string url;
    SchemePolicy schemes;
    HttpHeaders headers;
    std::vector<std::string> pins;
    Code code;
  } cases[] = {
      {server.url("/x"), SchemePolicy::kHttpsOnly, {}, {}, Code::kRefusedScheme},
      {"ftp://127.0.0.1/x", SchemePolicy::kHttpOrHttps, {}, {}, Code::kRefusedScheme},
      {"file:///etc/passwd", SchemePolicy::kHttpOrHttps, {}, {}, Code::kRefusedScheme},
      {"not an address", SchemePolicy::kHttpOrHttps, {}, {}, Code::kInvalidRequest},
      {server.url("/x"), SchemePolicy::kHttpOrHttps, {{"X-Key", "a\r\nX-Evil: 1"}}, {},
       Code::kInvalidRequest},
      {server.url("/x"), SchemePolicy::kHttpOrHttps, {{"Bad Name", "v"}}, {},
       Code::kInvalidRequest},
      {server.url("/x"), SchemePolicy::kHttpOrHttps, {}, {"localhost"}, Code::kInvalidRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    HttpRequest r = loopbackRequest(c.url);
    r.schemes = c.schemes;
    r.headers = c.headers;
    r.pinnedAddresses = c.pins;
    const HttpResult result = client->perform(r);
    EXPECT_EQ(result.error.code(), c.code) << result.error.message();
  }
  // The refusals come before anything is sent, including those whose address is this very server.
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(HttpPolicyTest, RedirectsTheRequestDoesNotFollowAreRefusedUncontacted) {
  HttpTestServer other("127.0.0.3");
  other.script("/target", {.body = "elsewhere"});
  server.script("/target", {.body = "here"});
  // An https address on the other host satisfies kFollowHttps, so in the last case only the pin is
  // left to refuse it.
  const std::string https = "https://127.0.0.3:" + std::to_string(other.port()) + "/target";
  struct Case {
    std::string location;
    RedirectPolicy policy;
    bool pinned;
  } cases[] = {
      {server.url("/target"), RedirectPolicy::kRefuse, false},       // any redirect, same host
      {other.url("/target"), RedirectPolicy::kRefuse, false},        // another host
      {server.url("/target"), RedirectPolicy::kFollowHttps, false},  // to http
      {"/target", RedirectPolicy::kFollowHttps, false},              // relative, so http too
      {https, RedirectPolicy::kFollowHttps, true},                   // pinned, another host
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    // The path is scripted anew for each case, with only the redirect's target changing.
    server.script("/moved", {.redirectTo = c.location, .redirectStatus = 307});
    HttpRequest r = loopbackRequest(server.url("/moved"));
    r.redirects = c.policy;
    if (c.pinned) r.pinnedAddresses = {"127.0.0.1"};
    bool headSeen = false;
    HttpHandlers h;
    // The assignment's value is true, so the handler records the call and would let the transfer
    // go on.
    h.onHead = [&](const HttpResponseHead&) { return headSeen = true; };
    const HttpResult result = client->perform(r, h);
    EXPECT_EQ(result.error.code(), Code::kRefusedRedirect) << result.error.message();
    // The error carries the status of the redirect itself, while the head handler is not called
    // for it.
    EXPECT_EQ(result.error.httpStatus(), 307);
    EXPECT_FALSE(headSeen);
  }
  // Each redirect was asked for once; no target was ever requested.
  EXPECT_EQ(server.requestCount(), std::size(cases));
  for (const auto& request : server.requests()) EXPECT_EQ(request.target, "/moved");
  EXPECT_EQ(other.requestCount(), 0u);
}

TEST_F(HttpPolicyTest, HttpsRedirectIsFollowedAndTheTargetMustSpeakTls) {
  // The target is this plain server under https: the client follows, offers a TLS handshake
  // (TLS verification cannot be switched off) and fails on it.
  const std::string https = "https://127.0.0.1:" + std::to_string(server.port()) + "/target";
  server.script("/moved", {.redirectTo = https, .redirectStatus = 301});
  HttpRequest r = loopbackRequest(server.url("/moved"));
  r.redirects = RedirectPolicy::kFollowHttps;
  const HttpResult result = client->perform(r);
  // A TLS failure, not kRefusedRedirect, shows that the redirect was followed.
  EXPECT_EQ(result.error.code(), Code::kTlsFailed) << result.error.message();
  // Only /moved counts as a request; the attempt at the target got no further than the handshake,
  // which is counted apart.
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(server.tlsHandshakeCount(), 1u);
}

TEST_F(HttpPolicyTest, PinnedRequestReachesOnlyThePinnedAddress) {
  HttpTestServer pinned("127.0.0.2");
  pinned.script("/who", {.body = "pinned"});
  // The system resolver maps "localhost" to 127.0.0.1: a server there on the same port
  // answers differently, and must stay untouched.
  std::unique_ptr<HttpTestServer> decoy;
  try {
    decoy = std::make_unique<HttpTestServer>("127.0.0.1", pinned.port());
  } catch (const std::exception& e) {
    GTEST_SKIP() << "port " << pinned.port() << " is taken on 127.0.0.1: " << e.what();
  }
  decoy->script("/who", {.body = "decoy"});
  const std::string port = std::to_string(pinned.port());

  // The control: without a pin the name leads to the decoy, so the checks below cannot pass merely
  // because the decoy is unreachable.
  HttpRequest unpinned = loopbackRequest("http://localhost:" + port + "/who");
  ASSERT_EQ(client->perform(unpinned).body, "decoy");  // what the name resolves to
  ASSERT_EQ(decoy->requestCount(), 1u);

  // The pin has to hold for a name in another case and for one that does not resolve at all
  // (.invalid is reserved for that), since no lookup is needed.
  for (const std::string host : {"localhost", "LocalHost", "made-up-name.invalid"}) {
    SCOPED_TRACE(host);
    HttpRequest r = loopbackRequest("http://" + host + ":" + port + "/who");
    r.pinnedAddresses = {"127.0.0.2"};
    const HttpResult result = client->perform(r);
    ASSERT_TRUE(result.ok()) << result.error.message();
    EXPECT_EQ(result.body, "pinned");
    // The server still sees the name as it was written, case included, and not the pinned address.
    EXPECT_EQ(pinned.requests().back().header("Host"), host + ":" + port);
  }
  // Still the one unpinned request from above.
  EXPECT_EQ(decoy->requestCount(), 1u);

  // A pin to an address where nothing listens fails; it never falls back to the name.
  HttpRequest nowhere = loopbackRequest("http://localhost:" + port + "/who");
  nowhere.pinnedAddresses = {"127.0.0.4"};
  EXPECT_EQ(client->perform(nowhere).error.code(), Code::kConnectFailed);
  EXPECT_EQ(decoy->requestCount(), 1u);
}

// Points http_proxy at a server for the length of a test.
class ScopedProxy {
 public:
  // The old value is copied because the pointer from getenv may not survive the setenv that
  // follows. The environment belongs to the whole process, so nothing else should depend on this
  // variable meanwhile.
  explicit ScopedProxy(const std::string& url) {
    if (const char* old = getenv("http_proxy")) old_ = old;
    setenv("http_proxy", url.c_str(), 1);
  }
  // Restores the exact former state: a variable that was not set is removed rather than left
  // empty.
  ~ScopedProxy() {
    if (old_) {
      setenv("http_proxy", old_->c_str(), 1);
    } else {
      unsetenv("http_proxy");
    }
  }

 private:
  // Empty when the variable was not set before.
  std::optional<std::string> old_;
};

TEST_F(HttpPolicyTest, NoProxySwitchAndPinsIgnoreTheEnvironmentsProxy) {
  HttpTestServer proxy("127.0.0.5");
  server.script("/direct", {.body = "direct"});
  // A proxy is asked with the full address in the request line, so the script is keyed by the
  // whole URL and not by "/direct".
  proxy.script(server.url("/direct"), {.body = "through the proxy"});
  ScopedProxy scoped(proxy.url(""));

  // Without the switch the environment's proxy carries the request.
  HttpRequest proxied = loopbackRequest(server.url("/direct"));
  // The client was built before the variable was set, so the proxy is picked up at the time of the
  // request.
  proxied.ignoreEnvironmentProxy = false;
  EXPECT_EQ(client->perform(proxied).body, "through the proxy");
  ASSERT_EQ(proxy.requestCount(), 1u);

  // Copies of the proxied request, so that each differs from it in one setting only.
  HttpRequest direct = proxied;
  direct.ignoreEnvironmentProxy = true;
  EXPECT_EQ(client->perform(direct).body, "direct");
  HttpRequest pinned = proxied;
  // The switch stays off here: the pin alone must bypass the proxy, which would otherwise choose
  // the address to connect to.
  pinned.pinnedAddresses = {"127.0.0.1"};
  EXPECT_EQ(client->perform(pinned).body, "direct");
  EXPECT_EQ(proxy.requestCount(), 1u);
  // The direct and the pinned request; the proxied one never came here.
  EXPECT_EQ(server.requestCount(), 2u);
}

TEST_F(HttpPolicyTest, AnswersWithBadLengthsOrHugeHeadersFailClearly) {
  HttpHeaders manyHeaders;
  // Each line takes at least 64 bytes (a 10-byte name, ": ", 50 bytes of value and the line end),
  // so 1100 of them make at least 70400, past the 65536 of 64 KiB, though no single line is long.
  for (int i = 0; i < 1100; ++i) manyHeaders.push_back({"X-Filler-" + std::to_string(i), std::string(50, 'f')});
  // A length that cannot be read or contradicts another is a bad response; a readable one that is
  // merely too big is kTooLarge. Ten bytes where 100 were announced is a network error, but with
  // no length the end of the connection is a proper end of the body.
  struct Case {
    std::string name;
    HttpScript script;
    Code code;
  } cases[] = {
      {"header block over 64 KiB", {.headers = manyHeaders, .body = "x"}, Code::kBadResponse},
      {"one header line of 200 KiB",
       {.headers = {{"X-Huge", std::string(200 << 10, 'h')}}, .body = "x"},
       Code::kBadResponse},
      {"length not a number", {.body = "x", .contentLengthText = "abc"}, Code::kBadResponse},
      {"negative length", {.body = "x", .contentLengthText = "-5"}, Code::kBadResponse},
      {"length past 64 bits", {.body = "x", .contentLengthText = "99999999999999999999999"},
       Code::kBadResponse},
      {"two lengths that differ", {.headers = {{"Content-Length", "2"}}, .body = "x"},
       Code::kBadResponse},
      {"a terabyte announced", {.body = "x", .contentLengthText = "1099511627776"},
       Code::kTooLarge},
      {"shorter than announced", {.body = "0123456789", .contentLengthText = "100"},
       Code::kNetwork},
      {"no length at all", {.body = "0123456789", .contentLength = false}, Code::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.script("/bad", c.script);
    const HttpResult result = client->perform(loopbackRequest(server.url("/bad")));
    EXPECT_EQ(result.error.code(), c.code) << result.error.message();
    // The longest body that is small enough to arrive has 10 bytes, so more would mean that
    // something else was taken for body.
    EXPECT_LE(result.body.size(), 10u);
  }
}

}  // namespace
}  // namespace quillet::platform
