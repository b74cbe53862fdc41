#include "quillet/platform/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "quillet/platform/serial_queue.h"
#include "testing/http_test_server.h"
#include "testing/manual_loop.h"

namespace quillet::platform {
namespace {

using testing::HttpScript;
using testing::HttpTestServer;
using testing::patternBody;
using Code = HttpError::Code;
using namespace std::chrono_literals;

// A request to the loopback server: plain http allowed, short time-outs.
HttpRequest loopback(const std::string& url) {
  HttpRequest r;
  r.url = url;
  r.schemes = SchemePolicy::kHttpOrHttps;
  r.connectTimeout = 5s;
  r.idleTimeout = 10s;
  return r;
}

class HttpClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<HttpClient> client = makeCurlHttpClient();
  HttpTestServer server;
};

TEST_F(HttpClientTest, GetDeliversHeadBeforeBodyInPieces) {
  const std::string body = patternBody(3 << 20);
  server.script("/file", {.headers = {{"X-Tag", "seven"}}, .body = body});
  std::vector<std::string> events;
  std::string received;
  HttpHandlers h;
  h.onHead = [&](const HttpResponseHead& head) {
    events.push_back("head " + std::to_string(head.status));
    EXPECT_EQ(head.contentLength, static_cast<std::int64_t>(body.size()));
    EXPECT_EQ(head.header("x-tag"), "seven");
    return true;
  };
  h.onBody = [&](std::string_view piece) {
    if (events.back() != "body") events.push_back("body");
    received += piece;
    return true;
  };
  std::int64_t lastProgress = 0;
  h.onProgress = [&](const HttpProgress& p) {
    EXPECT_GE(p.received, lastProgress);
    lastProgress = p.received;
  };
  const HttpResult result = client->perform(loopback(server.url("/file")), h);
  ASSERT_TRUE(result.ok()) << result.error.message();
  EXPECT_EQ(events, (std::vector<std::string>{"head 200", "body"}));
  EXPECT_TRUE(received == body);
  EXPECT_EQ(result.bodyBytes, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(lastProgress, result.bodyBytes);
  EXPECT_TRUE(result.body.empty());  // went to the handler
}

}  // namespace
}  // namespace quillet::platform
