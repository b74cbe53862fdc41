// The self-hosted AI relay over real libcurl against loopback chat servers, with the key in
// an in-memory keyring.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "quillet/web-services/local_ai.h"
#include "testing/fake_http_client.h"
#include "testing/fake_secret_store.h"
#include "testing/http_test_server.h"
#include "testing/manual_loop.h"

namespace quillet {
namespace {

using platform::testing::FakeSecretStore;
using platform::testing::HttpScript;
using platform::testing::HttpTestServer;
using platform::testing::ManualLoop;
using namespace std::chrono_literals;

// The account under which the fake keyring files the key. The tests that look into the store pair
// it with the service name to find the item.
constexpr const char* kAccount = "https://app.quillet.com";
constexpr const char* kKey = "sk-test-0123456789";

// Builds the smallest chat completion that the client can read. The extra pair of braces around
// "message" makes "choices" an array holding one object; with one level less, nlohmann would build
// a plain object there.
std::string chatAnswer(std::string_view content) {
  return nlohmann::json{{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}}}}}.dump();
}

// The four bytes go in the order they are written, as inet_ntop expects them. The client pins an
// IPv4 address only when it has exactly four bytes.
LocalAI::ResolvedAddress ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {LocalAI::ResolvedAddress::Family::ipv4, {a, b, c, d}};
}

// Runs the client as the page does: `ask` hands it a message, a worker thread does the lookup and
// the transfer, and the reply comes back through `main_`, which the test thread runs. Transfers
// use real sockets, while names and the keyring are faked. The lookup and the log are called on
// worker threads, so what they record is guarded by `logMu_` or atomic.
class LocalAIClientTest : public ::testing::Test {
 protected:
  // Gives each test a client with the default limits; a test that needs others calls `start`
  // again.
  void SetUp() override { start({}); }

  // Replaces the client with one using the given limits. The log and the lookup in `options` are
  // overwritten by the fixture's own, so setting them in a test has no effect.
  void start(LocalAIOptions options) {
    // Destroying the old client joins its workers, so none of them is still using the fixture when
    // the new client is made. Assignment alone would build the new one first.
    client_.reset();
    options.log = [this](std::string_view line) {
      std::lock_guard lock(logMu_);
      logs_.emplace_back(line);
    };
    options.lookup = [this](const std::string& host) { return lookup(host); };
    client_ = std::make_unique<LocalAIClient>(*http_, key_, std::move(options));
  }

  // Names of the tests' own: "ai.test" stands for the address in `aiTestAddresses`.
  std::optional<std::vector<LocalAI::ResolvedAddress>> lookup(const std::string& host) {
    // Counted before the answer is chosen, so `aiTest_` gets 1 for the first lookup of a test, 2
    // for the second, and unknown names count too.
    ++lookups_;
    {
      std::lock_guard lock(logMu_);
      lookedUp_.push_back(host);
    }
    if (host == "ai.test" || host == "xn--bcher-kva.example") return aiTest_(lookups_);
    if (host == "public.test") return std::vector{ipv4(8, 8, 8, 8)};
    // Any other name is unknown, which the client reports as a server it couldn't find.
    return std::nullopt;
  }

  // Sends a request and runs the main loop until the page has its answer (the JSON object).
  nlohmann::json ask(std::string type, Object payload = {}) {
    BridgeMessage message;
    message.type = std::move(type);
    message.id = "r1";
    message.payload = std::move(payload);
    std::optional<std::string> answer;
    bool answered = false;
    // The flag and the text are plain locals without a lock. This holds because the reply is
    // delivered through `main_`, which only the loop below runs, on this same thread.
    BridgeReply reply(main_, "r1", [&](std::optional<std::string> json) {
      answered = true;
      answer = std::move(json);
    });
    EXPECT_TRUE(client_->handle(message, reply));
    // The worker finishes at a moment of its own, so the loop is run again and again. It sleeps
    // only when there was nothing to run, and 20 seconds bound a test whose answer never comes.
    for (auto until = std::chrono::steady_clock::now() + 20s; !answered && std::chrono::steady_clock::now() < until;) {
      if (main_.runUntilIdle() == 0) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(answered) << "no answer to " << message.type;
    // No answer becomes a JSON null. Indexing a null, or an object lacking the member, gives null
    // again, so a comparison such as ["payload"]["text"] fails as an expectation and does not
    // throw.
    return answer ? nlohmann::json::parse(*answer) : nlohmann::json();
  }

  // A successful reply has no "error" member and gives an empty text, which matches none of the
  // expected failures.
  static std::string error(const nlohmann::json& reply) { return reply.value("error", std::string()); }

  // Leaves out "maxTokens" and "timeoutSeconds", so the defaults of 2000 tokens and 120 seconds
  // apply.
  Object completion(const std::string& url) { return Object{{"url", url}, {"model", "m"}, {"prompt", "Hello"}}; }

  bool logged(std::string_view part) {
    std::lock_guard lock(logMu_);
    for (const auto& line : logs_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

  ManualLoop main_;
  FakeSecretStore store_;
  LocalAIKey key_{store_, kAccount, [](std::string_view) {}};
  std::unique_ptr<platform::HttpClient> http_ = platform::makeCurlHttpClient();
  std::atomic<int> lookups_{0};
  // What "ai.test" resolves to, given the number of the lookup; a test replaces it to change the
  // answer between lookups.
  std::function<std::vector<LocalAI::ResolvedAddress>(int)> aiTest_ = [](int) { return std::vector{ipv4(127, 0, 0, 1)}; };
  std::mutex logMu_;
  std::vector<std::string> logs_;
  std::vector<std::string> lookedUp_;  // the names the lookup was asked, in order
  // Declared after the keyring, the key, the HTTP client and the logs, so it is destroyed before
  // them: its destructor waits for the workers, which use all of these.
  std::unique_ptr<LocalAIClient> client_;
  HttpTestServer server_;
};

TEST_F(LocalAIClientTest, AnswersWithTheKeyAndTheBodyAndIgnoresTheProxy) {
  // A proxy in the environment would carry the key off the machine: it must see nothing.
  HttpTestServer proxy;
  // libcurl reads the proxy for plain http from the lower-case name only, so the upper-case one
  // would prove nothing here.
  ASSERT_EQ(setenv("http_proxy", proxy.url("").c_str(), 1), 0);
  // The spaces and the line break around the key are trimmed before it is stored; the
  // Authorization header checked below must hold the bare key.
  ASSERT_EQ(ask("localAI.setKey", {{"key", std::string("  ") + kKey + "\n"}})["payload"]["hasKey"], true);
  server_.script("/v1/chat/completions", {.body = chatAnswer("  Hi there")});

  // The base ends in a slash, yet the request must arrive at /v1/chat/completions without a
  // doubled one.
  auto reply = ask("localAI.complete", completion(server_.url("/v1/")));
  // Removed before the checks, because a failed ASSERT leaves the test at once and would keep the
  // proxy set for the tests after it.
  unsetenv("http_proxy");
  EXPECT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["payload"]["text"], "  Hi there");
  EXPECT_EQ(proxy.requestCount(), 0u);
  ASSERT_EQ(server_.requestCount(), 1u);
  const auto sent = server_.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("Accept"), "application/json");
  const auto body = nlohmann::json::parse(sent.body);
  EXPECT_EQ(body["model"], "m");
  // The page named no limit, so the request starts with 2000 tokens; the body built from it asks
  // the server for 6000.
  EXPECT_EQ(body["max_tokens"], 6000);
  EXPECT_EQ(body["reasoning_effort"], "none");
  EXPECT_EQ(body["messages"][0]["content"], "Hello");
  EXPECT_TRUE(logged("Self-hosted AI: 127.0.0.1 answered 200 in "));
}

TEST_F(LocalAIClientTest, AdaptsTheBodyTwiceThenReadsTheThirdAnswer) {
  // The same 400 answers every attempt. The first makes the client rename max_tokens to
  // max_completion_tokens, the second makes it drop reasoning_effort, and after the third nothing
  // is left to adapt, so that answer is reported. Two resends stay below the limit of three, so it
  // is the body and not the limit that ends the loop.
  server_.script("/v1/chat/completions",
                 {.status = 400, .body = R"({"error":{"message":"Unsupported parameter: max_tokens"}})"});
  auto reply = ask("localAI.complete", completion(server_.url("/v1")));
  EXPECT_EQ(error(reply), "ai_failed:Self-hosted AI server error (HTTP 400): Unsupported parameter: max_tokens");
  ASSERT_EQ(server_.requestCount(), 3u);
  const auto requests = server_.requests();
  const auto second = nlohmann::json::parse(requests[1].body);
  EXPECT_FALSE(second.contains("max_tokens"));
  EXPECT_EQ(second["max_completion_tokens"], 6000);
  EXPECT_EQ(second["reasoning_effort"], "none");
  EXPECT_FALSE(nlohmann::json::parse(requests[2].body).contains("reasoning_effort"));
}

TEST_F(LocalAIClientTest, ARedirectIsRefusedAndItsTargetSeesNothing) {
  HttpTestServer target;
  target.script("/v1/chat/completions", {.body = chatAnswer("elsewhere")});
  server_.script("/v1/chat/completions", {.redirectTo = target.url("/v1/chat/completions")});
  auto reply = ask("localAI.complete", completion(server_.url("/v1")));
  EXPECT_EQ(error(reply),
            "ai_failed:Self-hosted AI server answered with a redirect; check the API base URL in Settings → AI.");
  // Counts connections, not requests: the client must not even open one to the redirect's target,
  // since following it could carry the key along.
  EXPECT_EQ(target.connectionCount(), 0u);
}

TEST_F(LocalAIClientTest, TheBodyCapIsExactAndHoldsWhileReceiving) {
  // A valid answer of exactly the cap, padded with spaces after the JSON.
  std::string exact = chatAnswer("fits");
  // White space after the JSON keeps it valid, so the length alone decides between success and
  // failure here and in the next case.
  exact.resize(LocalAI::maxResponseBytes, ' ');
  server_.script("/exact/chat/completions", {.body = exact});
  EXPECT_EQ(ask("localAI.complete", completion(server_.url("/exact")))["payload"]["text"], "fits");

  const std::string tooLarge = "ai_failed:Self-hosted AI server sent a response larger than allowed";
  // One byte over the cap, and still a valid answer if it were read.
  server_.script("/over/chat/completions", {.body = exact + " "});
  EXPECT_EQ(error(ask("localAI.complete", completion(server_.url("/over")))), tooLarge);
  // Without a length the body keeps coming; receiving stops at the cap, long before its end.
  server_.script("/endless/chat/completions", {.body = std::string(64 << 20, ' '), .contentLength = false});
  EXPECT_EQ(error(ask("localAI.complete", completion(server_.url("/endless")))), tooLarge);
}

TEST_F(LocalAIClientTest, ASilentServerTimesOutAtTheDeadline) {
  // The page's default of 120 seconds is first cut to 1, the longest timeout rounded up to whole
  // seconds, and then to 300 ms. The single attempt therefore waits about 300 ms, well above the
  // 50 ms minimum.
  start({.maxTimeout = 300ms, .minTimeout = 200ms, .minAttemptWait = 50ms});
  // The server takes the request but holds back the response from its first byte. Whether the idle
  // or the total limit ends the wait makes no difference, as both map to the same code.
  server_.script("/v1/chat/completions", {.body = chatAnswer("late"), .stallAfter = 0});
  auto reply = ask("localAI.complete", completion(server_.url("/v1")));
  server_.releaseStalls();
  EXPECT_EQ(error(reply),
            "ai_failed:Self-hosted AI server did not answer in time. Try again, or use a faster model or shorter input.");
  EXPECT_TRUE(logged("Self-hosted AI: 127.0.0.1 failed (-1001)"));
}

TEST_F(LocalAIClientTest, EveryAttemptGoesToTheAddressThatWasCheckedNotToALaterAnswer) {
  // A name that answers a local address to the check and another one afterwards: the
  // attempts, resends included, reach only the checked address.
  HttpTestServer rebound("127.0.0.3", server_.port());
  // The second server listens on the same port at another loopback address, because pinning fixes
  // the address while the port comes from the URL. A new lookup on a resend would connect there.
  aiTest_ = [](int call) { return std::vector{call == 1 ? ipv4(127, 0, 0, 1) : ipv4(127, 0, 0, 3)}; };
  server_.script("/v1/chat/completions",
                 {.status = 400, .body = R"({"error":{"message":"Unsupported parameter: max_tokens"}})"});
  rebound.script("/v1/chat/completions", {.body = chatAnswer("stolen")});
  auto reply = ask("localAI.complete", completion("http://ai.test:" + std::to_string(server_.port()) + "/v1"));
  // The repeated 400 forces two resends, so three attempts had the chance to go astray; all of
  // them used the address from the one lookup.
  EXPECT_EQ(server_.requestCount(), 3u) << reply.dump();
  EXPECT_EQ(rebound.connectionCount(), 0u);
  EXPECT_EQ(lookups_.load(), 1);
  // Pinning changes only where the connection goes; the server still sees the name from the URL.
  EXPECT_EQ(server_.requests()[0].header("Host"), "ai.test:" + std::to_string(server_.port()));
}

TEST_F(LocalAIClientTest, TheNameThatIsCheckedIsTheNameThatIsConnectedTo) {
  // The lookup answers a local address only for the name in the form the transfer uses; any
  // other spelling of it would be unknown. Every spelling reaches the checked address.
  server_.script("/v1/chat/completions", {.body = chatAnswer("hi")});
  const std::string port = std::to_string(server_.port());
  struct Case {
    const char* host;
    const char* name;
  };
  // The host as typed and the name expected in the lookup. Percent escapes are decoded, letters
  // lowered, a trailing dot dropped and non-ASCII labels turned into their "xn--" form:
  // "B%C3%9CCHER.Example." becomes "BÜCHER.Example." and then "xn--bcher-kva.example".
  const Case cases[] = {
      {"b%C3%BCcher.example", "xn--bcher-kva.example"},
      {"B%C3%9CCHER.Example.", "xn--bcher-kva.example"},
      {"AI.Test", "ai.test"},
      {"ai.test.", "ai.test"},
      {"ai%2Etest", "ai.test"},
  };
  for (const auto& c : cases) {
    // Needs no lock: the previous completion has been answered, and its lookup came before that
    // answer.
    lookedUp_.clear();
    const size_t before = server_.requestCount();
    auto reply = ask("localAI.complete", completion(std::string("http://") + c.host + ":" + port + "/v1"));
    EXPECT_EQ(reply["payload"]["text"], "hi") << c.host << " " << reply.dump();
    // Compares the whole list, so a second lookup under the original spelling would fail the test
    // as well.
    EXPECT_EQ(lookedUp_, std::vector<std::string>{c.name}) << c.host;
    ASSERT_EQ(server_.requestCount(), before + 1) << c.host;
    EXPECT_EQ(server_.requests().back().header("Host"), std::string(c.name) + ":" + port) << c.host;
  }
  // Names that decode to nothing usable are an invalid base, looked up under no name.
  lookedUp_.clear();
  // In order: a cut-off escape, a NUL, a slash, a line feed, a colon that would add a port,
  // brackets that would make an IPv6 literal, and a backslash. Each could make the checked host
  // differ from the one a URL parser sees.
  for (const char* host : {"ai%2", "ai%00test", "ai%2Ftest", "ai%0Atest", "ai.test%3A9", "%5B::1%5D", "ai%5Ctest"}) {
    EXPECT_EQ(error(ask("localAI.complete", completion(std::string("http://") + host + "/v1"))),
              "ai_failed:The API base URL isn't valid. Check it in Settings → AI.")
        << host;
  }
  EXPECT_TRUE(lookedUp_.empty());
}

// A link-local IPv6 address of this machine with the name of its interface, if it has one.
std::optional<std::pair<std::string, std::string>> linkLocalAddress() {
  ifaddrs* list = nullptr;
  // A failure counts as having no such address, and the caller then skips that part.
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::pair<std::string, std::string>> found;
  for (const ifaddrs* a = list; a && !found; a = a->ifa_next) {
    // getifaddrs can list an interface without an address, so the null test must come before the
    // family is read. An interface that is down could not carry the connection.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET6 || !(a->ifa_flags & IFF_UP)) continue;
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
    char text[INET6_ADDRSTRLEN] = {};
    if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) && inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) {
      found = std::pair(std::string(text), std::string(a->ifa_name));
    }
  }
  // Frees the whole list at once; `found` holds its own copies of the text and the name.
  freeifaddrs(list);
  return found;
}

TEST_F(LocalAIClientTest, AZonedIPv6AddressIsJudgedWithoutItsZoneAndReachedOnItsInterface) {
  // ::1 on the loopback interface: the zone travels to the connection untouched.
  std::unique_ptr<HttpTestServer> loopback;
  // The server throws when it cannot listen, as on a machine without IPv6. That says nothing about
  // the client, so the test is skipped.
  try {
    loopback = std::make_unique<HttpTestServer>("::1");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }
  loopback->script("/v1/chat/completions", {.body = chatAnswer("over lo")});
  const std::string port = std::to_string(loopback->port());
  // In a URL the percent sign before a zone is itself escaped, so "[::1%25lo]" means ::1 on the
  // interface lo.
  auto reply = ask("localAI.complete", completion("http://[::1%25lo]:" + port + "/v1"));
  EXPECT_EQ(reply["payload"]["text"], "over lo") << reply.dump();
  EXPECT_EQ(loopback->requestCount(), 1u);
  EXPECT_TRUE(logged("Self-hosted AI: [::1%25lo] answered 200"));

  // Zones that are no interface name, or whose address is outside the local network, never
  // reach a connection.
  const std::pair<std::string, std::string> refused[] = {
      {"http://[::1%25lo%5D%408.8.8.8]:" + port + "/v1",
       "ai_failed:The API base URL isn't valid. Check it in Settings → AI."},
      {"http://[::1%25]:" + port + "/v1", "ai_failed:The API base URL isn't valid. Check it in Settings → AI."},
      {"http://[::1%lo]:" + port + "/v1", "ai_failed:The API base URL isn't valid. Check it in Settings → AI."},
      {"http://[::ffff:8.8.8.8%25lo]:" + port + "/v1",
       "ai_failed:Self-hosted is for a server on this computer or your local network, and [::ffff:8.8.8.8%25lo] is "
       "on the internet. For it, choose Any OpenAI-compatible in Settings → AI."},
  };
  for (const auto& [base, text] : refused) EXPECT_EQ(error(ask("localAI.complete", completion(base))), text) << base;
  // Still the one connection of the successful request above.
  EXPECT_EQ(loopback->connectionCount(), 1u);
  EXPECT_EQ(lookups_.load(), 0) << "a literal address needs no lookup";

  // A link-local address is reachable only on the interface its zone names.
  const auto linkLocal = linkLocalAddress();
  // Skipping here does not undo the checks above; they have already run and their failures still
  // count.
  if (!linkLocal) GTEST_SKIP() << "no link-local IPv6 address on this machine";
  const auto& [address, interface] = *linkLocal;
  std::unique_ptr<HttpTestServer> onLink;
  try {
    // The socket address takes a plain "%" before the zone, while the URL built below needs "%25".
    onLink = std::make_unique<HttpTestServer>(address + "%" + interface);
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  onLink->script("/v1/chat/completions", {.body = chatAnswer("on link")});
  const std::string base = "http://[" + address + "%25" + interface + "]:" + std::to_string(onLink->port()) + "/v1";
  reply = ask("localAI.complete", completion(base));
  EXPECT_EQ(reply["payload"]["text"], "on link") << base << " " << reply.dump();
}

TEST(LocalAITimeoutTest, ThePagesSecondsAreLimitedBeforeTheyBecomeADuration) {
  // Records the requests without sending them, so limits of up to 300 seconds are tested without
  // waiting.
  platform::testing::FakeHttpClient http;
  FakeSecretStore store;
  LocalAIKey key{store, kAccount, [](std::string_view) {}};
  LocalAIOptions options;
  options.lookup = [](const std::string&) { return std::optional(std::vector{ipv4(127, 0, 0, 1)}); };
  options.log = [](std::string_view) {};
  LocalAIClient client(http, key, options);
  struct Case {
    std::int64_t seconds;
    std::chrono::seconds applied;
  };
  // The seconds are first held between 0 and 300, then raised to the shortest timeout. So 301
  // gives 300, 60 stays, 1 gives 5, and -7 becomes 0 and then 5. The two extremes of the integer
  // type check that nothing overflows on the way.
  const Case cases[] = {{std::numeric_limits<std::int64_t>::max(), 300s},
                        {10'000'000'000'000, 300s},
                        {301, 300s},
                        {60, 60s},
                        {1, 5s},
                        {-7, 5s},
                        {std::numeric_limits<std::int64_t>::min(), 5s}};
  // Calls `complete` directly on the test thread, so the request is recorded by the time it
  // returns.
  for (const auto& c : cases) {
    CompletionRequest request;
    request.url = "http://ai.test/v1";
    request.model = "m";
    request.prompt = "p";
    request.timeoutSeconds = c.seconds;
    (void)client.complete(request);
    const auto sent = http.requests().back();
    // The wait is what is left of the limit: a moment less than it.
    EXPECT_LE(sent.connectTimeout, platform::Duration(c.applied)) << c.seconds;
    // Two seconds of slack for the lookup and the key read between the start of the limit and the
    // attempt. The lower bound also catches a limit that was cut too far.
    EXPECT_GT(sent.connectTimeout, platform::Duration(c.applied - 2s)) << c.seconds;
  }
}

TEST_F(LocalAIClientTest, NothingIsSentToAServerOutsideTheLocalNetwork) {
  // With a key stored, a request that slipped out would carry it.
  ASSERT_EQ(ask("localAI.setKey", {{"key", kKey}})["ok"], true);
  EXPECT_EQ(error(ask("localAI.complete", completion("http://public.test:9/v1"))),
            "ai_failed:Self-hosted is for a server on this computer or your local network, and public.test is on the "
            "internet. For it, choose Any OpenAI-compatible in Settings → AI.");
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text begins with this prefix.
  EXPECT_EQ(error(ask("localAI.complete", completion("http://8.8.8.8:9/v1"))).rfind("ai_failed:Self-hosted is for", 0),
            0u);
  EXPECT_EQ(error(ask("localAI.complete", completion("http://nowhere.test/v1"))),
            "ai_failed:Couldn't find nowhere.test on this computer or your local network. Check the API base URL in "
            "Settings → AI.");
  // One for public.test and one for nowhere.test.
  EXPECT_EQ(lookups_.load(), 2) << "a literal address needs no lookup";
}

TEST_F(LocalAIClientTest, RequestsThatCannotRun) {
  EXPECT_EQ(error(ask("localAI.complete", {{"model", "m"}, {"prompt", "p"}})), "bad_request");
  EXPECT_EQ(error(ask("localAI.complete", {{"url", "x"}, {"model", ""}, {"prompt", "p"}})), "bad_request");
  EXPECT_EQ(error(ask("localAI.complete", {{"url", "x"}, {"model", "m"}, {"prompt", 3}})), "bad_request");
  // An empty address is still a string, so the request counts as well formed; it fails later, when
  // no endpoint can be made of it.
  EXPECT_EQ(error(ask("localAI.complete", completion(""))),
            "ai_failed:The API base URL isn't valid. Check it in Settings → AI.");
  // A closed port: nothing listens.
  HttpTestServer closed;
  // The address is taken while the server runs, so the port was just in use by this test and is
  // free once it stops.
  const std::string url = closed.url("/v1");
  closed.stop();
  EXPECT_EQ(error(ask("localAI.complete", completion(url))).rfind("ai_failed:Couldn't connect to 127.0.0.1:", 0), 0u);

  BridgeMessage other;
  other.type = "signIn.provider";
  BridgeReply untouched(main_, "x", [](std::optional<std::string>) {});
  // False tells the caller that the request belongs to another service; no reply is sent for it.
  EXPECT_FALSE(client_->handle(other, untouched));
}

TEST(LocalAIRequestTest, LimitsOfTheNumbers) {
  auto read = [](Object payload) {
    BridgeMessage m;
    m.type = "localAI.complete";
    m.payload = std::move(payload);
    // Reading the request only needs the address to be present, so an empty one serves for testing
    // the numbers.
    m.payload["url"] = "";
    m.payload["model"] = "m";
    m.payload["prompt"] = "p";
    return LocalAIClient::readCompletion(m).value();
  };
  EXPECT_EQ(read({}).maxTokens, 2000);
  EXPECT_EQ(read({{"maxTokens", 0}}).maxTokens, 1);
  EXPECT_EQ(read({{"maxTokens", 50000}}).maxTokens, 32000);
  // A number written with a fraction of zero is accepted as an integer.
  EXPECT_EQ(read({{"maxTokens", 12.0}}).maxTokens, 12);
  EXPECT_EQ(read({}).timeoutSeconds, 120);
  EXPECT_EQ(read({{"timeoutSeconds", 900}}).timeoutSeconds, 900);  // limited when it runs
}

TEST(LocalAIErrorCodeTest, TransportFailuresNameThePagesTexts) {
  using Code = platform::HttpError::Code;
  // The three kinds of timeout share one code, so the page shows one text for them. Failures that
  // have a fixed number in the client, such as a cancelled transfer, are not in this table.
  const std::pair<Code, int> table[] = {
      {Code::kIdleTimeout, LocalAI::timedOut},          {Code::kTotalTimeout, LocalAI::timedOut},
      {Code::kConnectTimeout, LocalAI::timedOut},       {Code::kConnectFailed, LocalAI::cannotConnectToHost},
      {Code::kResolveFailed, LocalAI::cannotFindHost},  {Code::kNetwork, LocalAI::networkConnectionLost},
      {Code::kTlsFailed, LocalAI::secureConnectionFailed},
  };
  for (const auto& [code, expected] : table) {
    EXPECT_EQ(networkErrorCode(platform::HttpError(code, "x")), expected) << platform::toString(code);
  }
}

// The key: what the page may store, and what it hears when the keyring does not take it.
TEST_F(LocalAIClientTest, KeysThePageMayStore) {
  struct Case {
    std::string key;
    bool accepted;
  };
  // The limit of 1000 characters applies after trimming. The zero-width space (U+200B) is a format
  // character and refuses the key, while the no-break space (U+00A0) is a space separator and
  // passes.
  const Case cases[] = {
      {std::string(1000, 'k'), true},
      {" " + std::string(1000, 'k') + "\t\n", true},  // trimmed first
      {std::string(1001, 'k'), false},
      {"sk-\tkey", false},
      {"sk-\u200bkey", false},
      {"sk-\u00a0key", true},  // a no-break space is no control character
  };
  for (const auto& c : cases) {
    // Taken before the request, to show that a refused key never reaches the keyring and leaves
    // the stored one alone.
    const size_t before = store_.calls();
    auto reply = ask("localAI.setKey", {{"key", c.key}});
    if (c.accepted) {
      EXPECT_EQ(reply["payload"]["hasKey"], true) << c.key.size();
    } else {
      EXPECT_EQ(error(reply), "bad_key") << c.key.size();
      EXPECT_EQ(store_.calls(), before) << "nothing changed";
    }
  }
  // Each accepted key replaced the one before, so the item holds the last accepted case.
  EXPECT_EQ(store_.items().at({"com.quillet.desktop.local-ai", kAccount}).secret, "sk-\u00a0key");
  EXPECT_EQ(store_.items().at({"com.quillet.desktop.local-ai", kAccount}).label, "Quillet Self-hosted AI key");

  // Only white space is left empty by trimming, which removes the key and is not an error.
  EXPECT_EQ(ask("localAI.setKey", {{"key", "   "}})["payload"]["hasKey"], false);
  EXPECT_TRUE(store_.items().empty());
  EXPECT_EQ(ask("localAI.keyState")["payload"]["hasKey"], false);
  EXPECT_EQ(ask("localAI.setKey")["payload"]["hasKey"], false);  // no key at all: removes
}

TEST_F(LocalAIClientTest, AKeyTheKeyringRefusedIsUsedThisRunAndThePageIsTold) {
  // Makes the keyring refuse what it is asked, as a locked one would.
  store_.setLocked(true);
  EXPECT_EQ(error(ask("localAI.setKey", {{"key", kKey}})), "key_not_saved");
  // Answered from the key's cache for this run, which was filled before the keyring refused.
  EXPECT_EQ(ask("localAI.keyState")["payload"]["hasKey"], true);
  server_.script("/v1/chat/completions", {.body = chatAnswer("ok")});
  ask("localAI.complete", completion(server_.url("/v1")));
  ASSERT_EQ(server_.requestCount(), 1u);
  EXPECT_EQ(server_.requests()[0].header("Authorization"), std::string("Bearer ") + kKey);
  // Removing it fails too: said as well, and this run goes on without it.
  EXPECT_EQ(error(ask("localAI.setKey", {{"key", ""}})), "key_not_saved");
  EXPECT_EQ(ask("localAI.keyState")["payload"]["hasKey"], false);
}

TEST(LocalAIKeyTest, ReadsTheKeyringOnceAndAnEmptyItemIsNoKey) {
  FakeSecretStore store;
  // The lambda ends the life of this key before the next one is made, so its cached "no key"
  // cannot affect the reads below.
  ASSERT_EQ(std::nullopt, [&] {
    LocalAIKey key(store, kAccount);
    return key.readWaiting();
  }());
  {
    LocalAIKey key(store, kAccount);
    // The keyring's answer arrives on the key's own queue, on another thread; the future makes the
    // test wait for it before reading the status.
    std::promise<platform::Status> wrote;
    key.save("stored", [&](platform::Status s) { wrote.set_value(s); });
    ASSERT_TRUE(wrote.get_future().get().ok());
  }
  // A new object starts with an empty cache, so its first read has to come from the keyring.
  LocalAIKey fresh(store, kAccount);  // the next start
  EXPECT_EQ(fresh.readWaiting(), "stored");
  const size_t calls = store.calls();
  EXPECT_EQ(fresh.readWaiting(), "stored");
  EXPECT_EQ(store.calls(), calls) << "answered from the cache";

  // An item holding an empty text counts as no key.
  platform::testing::ManualLoop loop;
  bool emptied = false;
  // Written straight to the store, because saving an empty key is outside what `save` accepts. The
  // answer comes through `loop`, so it has to run before `emptied` is checked.
  store.write("com.quillet.desktop.local-ai", kAccount, "x", "", loop, [&](platform::Status s) { emptied = s.ok(); });
  loop.runUntilIdle();
  ASSERT_TRUE(emptied);
  // Uses another new object: `fresh` would still answer "stored" from its cache.
  EXPECT_EQ(LocalAIKey(store, kAccount).readWaiting(), std::nullopt);
}

}  // namespace
}  // namespace quillet
