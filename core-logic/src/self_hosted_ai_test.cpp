/*
 * These tests pin down how a base URL becomes a chat endpoint, which hosts count as local, how a
 * request is adapted after an error, and which text the user sees for each failure. They follow
 * the path of a request: endpoint() builds the URL, canonical_host() normalises its host,
 * resolve() judges it, ChatRequest holds the body and answer() reads the reply. Name lookups go
 * through a resolver passed in by the test, except in the one test that asks the system. Many
 * expectations compare whole user-facing sentences, so a change of wording in the implementation
 * needs the same change here.
 */
#include "quillet/self_hosted_ai.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace quillet {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace AI = LocalAI;

// The parse result is dereferenced unchecked, so pass only text known to be a valid URL.
Url url(std::string_view text) { return *Url::parse(text); }

// Turns either outcome into one string for comparison. The "answer: " prefix keeps a successful
// answer from passing for a failure with the same text.
std::string failure_text(const AI::Answer& a) {
  const auto* f = std::get_if<AI::Failure>(&a);
  return f ? f->message : "answer: " + std::get<std::string>(a);
}

TEST(LocalAITest, Endpoint) {
  const std::string plain = "http://192.168.1.5:1234/v1/chat/completions";
  // All of these must reach the same endpoint: outer white space goes, including U+3000, as do
  // trailing slashes, and a chat/completions path already present in any letter case is not added
  // twice.
  for (const char* base :
       {"http://192.168.1.5:1234/v1", "  http://192.168.1.5:1234/v1\n", "http://192.168.1.5:1234/v1///",
        "http://192.168.1.5:1234/v1/chat/completions", "http://192.168.1.5:1234/v1/CHAT/Completions//",
        "\u3000http://192.168.1.5:1234/v1\r\n"}) {
    const auto e = AI::endpoint(base);
    ASSERT_TRUE(e) << base;
    EXPECT_EQ(e->text(), plain) << base;
  }
  // Scheme, host and path keep the letter case they were typed in; the host is lowered only later,
  // by canonical_host().
  EXPECT_EQ(AI::endpoint("HTTP://Box.local/API")->text(), "HTTP://Box.local/API/chat/completions");
  // Refused are a query, a fragment, user info, another scheme, a missing host or scheme, blank
  // input and a space in the host.
  for (const char* base : {"http://h/v1?x=1", "http://h/v1#f", "http://user@h/v1", "http://u:p@h/v1",
                           "ftp://h/v1", "http:///v1", "h/v1", "", "   ", "http://h /v1"}) {
    EXPECT_FALSE(AI::endpoint(base)) << base;
  }
}

TEST(LocalAITest, TheHostThatIsCheckedAndConnectedTo) {
  // From the base URL the user typed to the one host the relay judges and connects to, and
  // how it is judged; none is an invalid base. An IPv6 zone only picks the interface: it is
  // kept for the connection and never decides whether the address is local.
  using R = AI::Resolution;
  struct Case {
    const char* base;
    std::optional<std::string> host;
    // Defaults to local so that only the other rows need to name a result. It is not read in rows
    // whose host is none.
    R resolution = R::local;
  };
  // The zone length is tested on both sides of its limit: 15 letters, a to o, are accepted and 16,
  // a to p, are refused.
  const Case cases[] = {
      {"http://[fe80::1%25eth0]:8080/v1", "[fe80::1%25eth0]"},
      {"http://[FE80:0:0::1%25Wlan-0.5_~]/v1", "[fe80::1%25Wlan-0.5_~]"},  // the zone as written
      {"http://[fe80::1%251]/v1", "[fe80::1%251]"},                        // an interface number
      {"http://[fe80::1%25abcdefghijklmno]/v1", "[fe80::1%25abcdefghijklmno]"},
      {"http://[::1]:1234/v1", "[::1]"},
      {"http://[::FFFF:192.168.1.2]/v1", "[::ffff:192.168.1.2]"},
      {"http://[2001:db8::1%25eth0]/v1", "[2001:db8::1%25eth0]", R::notLocal},
      {"http://[::ffff:8.8.8.8%25lo]/v1", "[::ffff:8.8.8.8%25lo]", R::notLocal},
      {"http://[fe80::1%eth0]/v1", std::nullopt},                  // a raw "%"
      {"http://[fe80::1%25]/v1", std::nullopt},                    // an empty zone
      {"http://[fe80::1%25abcdefghijklmnop]/v1", std::nullopt},    // longer than any interface name
      {"http://[fe80::1%25eth%2F0]/v1", std::nullopt},             // escapes in the zone
      {"http://[fe80::1%25eth0%5D%408.8.8.8]/v1", std::nullopt},
      {"http://[fe80::1%25eth0%00]/v1", std::nullopt},
      {"http://[fe80::1%25a!b]/v1", std::nullopt},                 // beyond unreserved characters
      {"http://[fe80::1%25a=b]/v1", std::nullopt},
      {"http://192.168.1.5:1234/v1", "192.168.1.5"},
      {"http://8.8.8.8/v1", "8.8.8.8", R::notLocal},
      {"http://Box.Local./v1", "box.local"},
      {"http://b%C3%BCcher.example/v1", "xn--bcher-kva.example"},
      {"http://ai%2Etest/v1", "ai.test"},
      {"http://ai.test%3A9/v1", std::nullopt},  // escapes that decode to : [ ] \ in a name
      {"http://%5B::1%5D/v1", std::nullopt},
      {"http://%5Bfe80::1%25eth0%5D/v1", std::nullopt},
      {"http://ai%5Ctest/v1", std::nullopt},
      {"http://ai%2Ftest/v1", std::nullopt},
  };
  const AI::Resolver lookup = [](const std::string&) {
    return std::optional(std::vector{AI::ResolvedAddress{AI::ResolvedAddress::Family::ipv4, {192, 168, 1, 9}}});
  };
  for (const auto& c : cases) {
    const auto endpoint = AI::endpoint(c.base);
    // None can come from either step: endpoint() refusing the base or canonical_host() refusing
    // the host. The rows do not tell which one it was.
    const auto host = endpoint ? AI::canonical_host(*endpoint->host()) : std::nullopt;
    EXPECT_EQ(host, c.host) << c.base;
    if (host) {
      EXPECT_EQ(AI::resolve(*host, lookup), c.resolution) << c.base;
    }
  }
  // Hosts as given, also those no URL would carry.
  for (const char* host : {"[fe80::1%eth0]", "[fe80::1%25]", "[fe80::1%2", "[fe80::1", "[]", "[1.2.3.4]",
                           "[fe80::1%25eth0]x", "[fe80::1%25et]h0]"}) {
    // Brackets may hold only an IPv6 address, the zone must be introduced by "%25" and must not be
    // empty, and nothing may follow the closing bracket.
    EXPECT_EQ(AI::canonical_host(host), std::nullopt) << host;
  }
}

TEST(LocalAITest, LocalAddressLiterals) {
  const std::map<std::string, std::optional<bool>> cases{
      {"100.63.255.255", false}, {"100.64.0.0", true},      {"100.127.255.255", true},
      {"100.128.0.0", false},    {"172.15.0.1", false},     {"172.16.0.1", true},
      {"172.31.255.255", true},  {"172.32.0.1", false},     {"169.254.0.1", true},
      {"169.253.0.1", false},    {"10.1.2.3", true},        {"127.0.0.1", true},
      {"192.168.0.1", true},     {"192.169.0.1", false},    {"0.0.0.0", false},
      {"8.8.8.8", false},        {"fe80::1", true},         {"febf::1", true},
      {"fec0::1", false},        {"fd12::1", true},         {"fc00::1", true},
      {"::1", true},             {"::", false},             {"::ffff:192.168.1.2", true},
      {"::ffff:8.8.8.8", false}, {"::192.168.1.2", false},  {"2001:db8::1", false},
      {"[fe80::1%en0]", true},   {"[::1]", true},           {"box.local", std::nullopt},
      {"127.1", std::nullopt},   {"", std::nullopt},        {"[]", std::nullopt},
  };
  // Unlike canonical_host(), this function takes a zone after a plain "%", as the "[fe80::1%en0]"
  // row shows.
  for (const auto& [literal, local] : cases) EXPECT_EQ(AI::is_local_literal(literal), local) << literal;
  // A wrong byte count, 3 instead of 4 here and 15 instead of 16 below, must give false.
  EXPECT_FALSE(AI::is_local_ipv4({10, 0, 0}));
  EXPECT_FALSE(AI::is_local_ipv6(std::vector<std::uint8_t>(15, 0)));
}

TEST(LocalAITest, ResolveJudgesEveryAddress) {
  using Family = AI::ResolvedAddress::Family;
  const AI::ResolvedAddress lan{Family::ipv4, {192, 168, 1, 9}};
  const AI::ResolvedAddress pub{Family::ipv4, {93, 184, 216, 34}};
  // Bytes fe 80 followed by fourteen zeros make fe80::, an IPv6 link-local address.
  std::vector<std::uint8_t> linkLocal(16, 0);
  linkLocal[0] = 0xfe;
  linkLocal[1] = 0x80;
  const AI::ResolvedAddress v6{Family::ipv6, linkLocal};
  const AI::ResolvedAddress other{Family::other, {}};

  // The mixed names hold the same two addresses in both orders, so a check that looked only at the
  // first or only at the last address would fail one of them.
  std::map<std::string, std::optional<std::vector<AI::ResolvedAddress>>> names{
      {"box.local", std::vector{lan, v6}},   {"mixed", std::vector{lan, pub}},
      {"mixed2", std::vector{pub, lan}},     {"gone", std::nullopt},
      {"empty", std::vector<AI::ResolvedAddress>{}}, {"odd", std::vector{other}},
      {"odd-lan", std::vector{other, lan}},
  };
  std::vector<std::string> asked;
  // Records each name asked for. A name absent from the map makes at() throw, so an unexpected
  // lookup cannot go unnoticed.
  const AI::Resolver lookup = [&](const std::string& host) {
    asked.push_back(host);
    return names.at(host);
  };
  EXPECT_EQ(AI::resolve("box.local", lookup), AI::Resolution::local);
  EXPECT_EQ(AI::resolve("mixed", lookup), AI::Resolution::notLocal);
  EXPECT_EQ(AI::resolve("mixed2", lookup), AI::Resolution::notLocal);
  EXPECT_EQ(AI::resolve("gone", lookup), AI::Resolution::unresolved);
  EXPECT_EQ(AI::resolve("empty", lookup), AI::Resolution::unresolved);
  // An address of another family is ignored. Alone it leaves nothing to judge, as with an empty
  // list; beside a LAN address, in the next check, the LAN address decides.
  EXPECT_EQ(AI::resolve("odd", lookup), AI::Resolution::unresolved);
  EXPECT_EQ(AI::resolve("odd-lan", lookup), AI::Resolution::local);
  // Taken after the named hosts, so that any lookup made for the two literals below would raise
  // the count.
  const auto lookups = asked.size();
  EXPECT_EQ(AI::resolve("[fe80::1%en0]", lookup), AI::Resolution::local);
  EXPECT_EQ(AI::resolve("8.8.8.8", lookup), AI::Resolution::notLocal);
  EXPECT_EQ(asked.size(), lookups) << "literals are judged without a lookup";
}

TEST(LocalAITest, SystemResolverOnLocalhost) {
  // Depends on the machine: every usable address its resolver gives for localhost must be local.
  EXPECT_EQ(AI::resolve("localhost"), AI::Resolution::local);
  const auto addresses = AI::system_lookup("localhost");
  ASSERT_TRUE(addresses);
  EXPECT_FALSE(addresses->empty());
  // The .invalid domain is reserved and should not resolve. A network whose DNS answers unknown
  // names with an address would make this check fail.
  EXPECT_FALSE(AI::system_lookup("name.invalid"));
}

TEST(LocalAITest, RequestBodyAndItsAdaptation) {
  AI::ChatRequest request("llama3", "Summarise", 1000);
  // The requested 1000 tokens appear in the body as 5000, so the limit sent is larger than the one
  // asked for.
  EXPECT_EQ(Value(request.body),
            Value(Object{{"model", "llama3"},
                         {"messages", Array{Object{{"role", "user"}, {"content", "Summarise"}}}},
                         {"max_tokens", 5000},
                         {"reasoning_effort", "none"}}));
  EXPECT_EQ(parse_json_text(request.json()), Value(request.body));

  const std::string maxTokens = R"({"error":{"message":"Unsupported parameter: max_tokens"}})";
  // The same error text changes nothing under status 500; the adaptations below happen under 400
  // and 422.
  EXPECT_FALSE(request.adapt(500, maxTokens));
  EXPECT_TRUE(request.adapt(400, maxTokens));
  // The limit moves to the other field name with its value intact, and the old field must go.
  EXPECT_EQ(read_int(request.body, "max_completion_tokens"), 5000);
  EXPECT_FALSE(request.body.count("max_tokens"));
  EXPECT_TRUE(request.adapt(422, maxTokens)) << "then the reasoning field goes";
  EXPECT_FALSE(request.body.count("reasoning_effort"));
  // Both adaptations are used up by now, so false tells a caller that another try would send the
  // same body.
  EXPECT_FALSE(request.adapt(400, maxTokens));

  AI::ChatRequest other("m", "p", 1);
  // The upper-case name is not recognised as max_tokens, so that field stays and the reasoning
  // field is dropped at once.
  EXPECT_TRUE(other.adapt(400, R"({"error":"MAX_TOKENS is wrong"})")) << "case matters";
  EXPECT_TRUE(other.body.count("max_tokens"));
  EXPECT_FALSE(other.body.count("reasoning_effort"));

  // The enlarged limit stops at the largest 64-bit value instead of overflowing.
  EXPECT_EQ(read_int(AI::ChatRequest("m", "p", INT64_MAX).body, "max_tokens"), INT64_MAX);
}

TEST(LocalAITest, ErrorDetail) {
  struct Case {
    const char* body;
    const char* message;
    const char* code;
  };
  // The first two rows show that "type" is used only when "code" is null. In the third, a numeric
  // message is ignored while a numeric code becomes its digits.
  const Case cases[] = {
      {R"({"error":{"message":"m","code":"c","type":"t"}})", "m", "c"},
      {R"({"error":{"message":"m","code":null,"type":"t"}})", "m", "t"},
      {R"({"error":{"message":7,"code":429}})", "", "429"},
      {R"({"error":"plain"})", "plain", ""},
      {R"({"error":3,"message":"top"})", "top", ""},
      {R"({"detail":"d"})", "d", ""},
      {"[1]", "", ""},
      {"not json", "", ""},
  };
  for (const Case& c : cases) {
    const auto d = AI::error_detail(c.body);
    EXPECT_EQ(d.message, c.message) << c.body;
    EXPECT_EQ(d.code, c.code) << c.body;
  }
}

TEST(LocalAITest, Answers) {
  const Url endpoint = url("http://localhost:1234/v1/chat/completions");
  // Each call passes the same key, so expected texts can also show where it is redacted.
  auto ask = [&](int status, const std::string& body) {
    return failure_text(AI::answer(status, body, endpoint, std::string_view("sk-secret-key")));
  };
  EXPECT_EQ(ask(200, R"({"choices":[{"message":{"content":"  "}}]})"), "answer:   ");
  EXPECT_EQ(ask(200, R"({"choices":[{"message":{"content":[{"text":"a"},"b",3,{"x":1}]}}]})"),
            "answer: ab");
  EXPECT_EQ(ask(200, R"({"choices":[{"message":{"content":"ok"}}],"error":"x"})"), "answer: ok");
  EXPECT_EQ(ask(200, "[]"), "Self-hosted AI server returned an unreadable response");
  // Newline and space fold into one space and the key is replaced, which turns the raw refusal
  // into "No, [redacted]".
  EXPECT_EQ(ask(200, R"({"choices":[{"message":{"content":"","refusal":"No,\n sk-secret-key"}}]})"),
            "The model declined the request: No, [redacted]");
  EXPECT_EQ(ask(200, R"({"choices":[]})"), "Self-hosted AI server returned an empty response");
  // The pair shows that null reasoning counts as absent, while the empty string in the next check
  // counts as present.
  EXPECT_THAT(ask(200, R"({"choices":[{"finish_reason":"length","message":{"reasoning_content":null}}]})"),
              HasSubstr(" ran out of output tokens before answering."));
  EXPECT_THAT(ask(200, R"({"choices":[{"finish_reason":"length","message":{"reasoning":""}}]})"),
              HasSubstr(": the model used its whole output budget thinking"));
  // Status 200 with an error and no choices: "unknown path" without "model" leads to the endpoint
  // text, whereas the next body names the model and is reported as HTTP 400.
  EXPECT_EQ(ask(200, R"({"error":{"message":"Unknown path /v1/chat"}})"),
            "Self-hosted AI server has no chat endpoint at "
            "http://localhost:1234/v1/chat/completions. Check the API base URL and that the "
            "server exposes an OpenAI-compatible API.");
  EXPECT_EQ(ask(200, R"({"error":{"message":"model not found"}})"),
            "Self-hosted AI server error (HTTP 400): model not found");

  // The search for "model" ignores case, but the message is shown as the server wrote it.
  EXPECT_EQ(ask(404, R"({"error":{"message":"The MODEL x does not exist"}})"),
            "Self-hosted AI server error (HTTP 404): The MODEL x does not exist");
  // An empty body yields no message, so nothing mentions a model and the missing endpoint is
  // reported.
  EXPECT_THAT(ask(404, ""), StartsWith("Self-hosted AI server has no chat endpoint at "));
  EXPECT_THAT(ask(405, R"({"error":"nope"})"), StartsWith("Self-hosted AI server has no chat endpoint"));
  EXPECT_EQ(ask(429, R"({"error":{"message":"q","code":"insufficient_quota"}})"),
            "Self-hosted AI server quota exceeded \u2014 check your plan and billing details: q");
  EXPECT_EQ(ask(429, "{}"), "Self-hosted AI server rate limit reached");
  // The server's message does not appear at all for 401, not even redacted.
  EXPECT_EQ(ask(401, R"({"error":"bad key sk-secret-key"})"),
            "Self-hosted AI server rejected the API key (HTTP 401). Check the key in Settings \u2192 AI.");
  EXPECT_EQ(ask(302, "{}"), "Self-hosted AI server returned an unexpected response (HTTP 302)");
  EXPECT_EQ(ask(503, R"({"error":"x"})"),
            "Self-hosted AI server is unavailable right now (HTTP 503). Please try again shortly.");
  EXPECT_EQ(ask(418, R"({"detail":"teapot"})"), "Self-hosted AI server error (HTTP 418): teapot");
}

TEST(LocalAITest, NoEndpointHint) {
  const std::string versioned = "Check the API base URL and that the server exposes an OpenAI-compatible API.";
  const std::string needsV1 = "The API base URL usually needs to end in /v1 (e.g. http://localhost:1234/v1 "
                              "for LM Studio, http://localhost:11434/v1 for Ollama).";
  // Each key is both the input and the URL expected in the message. "v" has no digits and "v1beta"
  // has letters after them, so neither counts as a version.
  const std::map<std::string, std::string> cases{
      {"http://h/v1/chat/completions", versioned},
      {"http://h/api/v12/chat/completions", versioned},
      {"http://h/v/chat/completions", needsV1},
      {"http://h/v1beta/chat/completions", needsV1},
      {"http://h/chat/completions", needsV1},
      {"http://h//v2//chat/completions", versioned},
  };
  for (const auto& [endpoint, hint] : cases) {
    EXPECT_EQ(AI::no_endpoint(url(endpoint)).message,
              "Self-hosted AI server has no chat endpoint at " + endpoint + ". " + hint);
  }
}

TEST(LocalAITest, NetworkFailures) {
  const Url withPort = url("http://box.local:1234/v1/chat/completions");
  const Url noPort = url("http://box.local/v1/chat/completions");
  EXPECT_EQ(AI::network_failure(AI::cannotConnectToHost, withPort).message,
            "Couldn't connect to box.local:1234. Is the server running, and listening on that port?");
  EXPECT_EQ(AI::network_failure(AI::networkConnectionLost, noPort).message,
            "The connection to box.local was lost before it answered. Try again.");
  // Compares the whole Failure with the one from unresolved(): a failed name lookup is reported
  // without the port, though this URL has one.
  EXPECT_EQ(AI::network_failure(AI::dnsLookupFailed, withPort), AI::unresolved("box.local"));
  EXPECT_EQ(AI::network_failure(AI::serverCertificateHasUnknownRoot, withPort).message,
            "This computer doesn't trust box.local's https certificate. Use http:// on your own "
            "network, or a certificate this computer trusts.");
  // The code -1100 has no case of its own, so the default text shows the number.
  EXPECT_EQ(AI::network_failure(-1100, withPort).message,
            "Couldn't reach Self-hosted AI server at box.local:1234 (error -1100).");
  EXPECT_THAT(AI::network_failure(AI::timedOut, withPort).message,
              StartsWith("Self-hosted AI server did not answer in time."));
  EXPECT_THAT(AI::network_failure(AI::notConnectedToInternet, noPort).message,
              StartsWith("Couldn't reach box.local. Check that this computer is connected"));
}

TEST(LocalAITest, CleanFoldsTrimsAndCuts) {
  // Tab, CRLF, newline, zero-width space and bell each fold to a space, runs shrink to one, and
  // the ends are trimmed.
  EXPECT_EQ(AI::clean(" \t line one\r\n\n  two\u200bthree\u0007 \t", std::nullopt),
            "line one two three");
  EXPECT_EQ(AI::clean("key sk-12345678 in sk-12345678!", std::string_view("sk-12345678")),
            "key [redacted] in [redacted]!");
  const std::string longText(400, 'x');
  EXPECT_EQ(AI::clean(longText, std::nullopt), std::string(300, 'x'));
  std::string accents;
  // Each "e" with its combining accent is one character of 1 + 2 = 3 bytes. From 301 of them the
  // first 300 stay, which is 900 bytes.
  for (int i = 0; i < 301; ++i) accents += "e\u0301";
  EXPECT_EQ(AI::clean(accents, std::nullopt), accents.substr(0, 300 * 3)) << "characters, not bytes";
}

TEST(LocalAITest, ShortKeyNoLongerShownInTheClear) {
  for (const char* key : {"k", "abc1234", "12345678"}) {
    // The words before the key must not contain any of the keys, or they would be redacted as
    // well; "denied for " has no "k".
    const std::string shown = AI::clean(std::string("denied for ") + key + ".", std::string_view(key));
    EXPECT_EQ(shown, "denied for [redacted].") << key;
  }
  // An empty key counts as no key, and the text passes through unchanged.
  EXPECT_EQ(AI::clean("no key here", std::string_view("")), "no key here");
}

}  // namespace
}  // namespace quillet
