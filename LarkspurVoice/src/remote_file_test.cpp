// Clone recordings named by a URL: which file:// addresses name a file here, and what an
// http answer that is not a success leaves behind (nothing).
#include "remote_file.h"

#include <gtest/gtest.h>

#include "larkspur/voice/asset_downloader.h"
#include "testing/http_test_server.h"
#include "testing/tts_test_support.h"

namespace larkspur::voice {
namespace {

using quillet::platform::HttpClient;
using quillet::platform::HttpHandlers;
using quillet::platform::HttpRequest;
using quillet::platform::HttpResult;
using testing::expectError;

TEST(FileURLs, NameALocalPathOrAreRefusedWithTheReason) {
  const struct {
    const char* url;
    std::optional<std::string> path;
  } named[] = {
      {"file:///tmp/voice.wav", "/tmp/voice.wav"},
      {"file://localhost/tmp/my%20voice.wav", "/tmp/my voice.wav"},
      {"file://LocalHost/tmp/%E2%80%94.wav", "/tmp/\u2014.wav"},
      {"https://example.com/voice.wav", std::nullopt},
  };
  for (const auto& c : named) {
    const std::optional<std::filesystem::path> path = fileURLPath(c.url);
    EXPECT_EQ(path ? std::optional<std::string>(path->string()) : std::nullopt, c.path) << c.url;
  }

  const struct {
    const char* url;
    const char* why;
  } refused[] = {
      {"file://otherhost/tmp/voice.wav", "names another computer (\"otherhost\"), not this one"},
      {"file://voice.wav", "names another computer (\"voice.wav\"), not this one"},
      {"file://localhost", "names no file"},
      {"file:///tmp/voice%00.wav", "holds an escaped NUL byte (%00)"},
      {"file:///tmp/voice%zz.wav", "has a malformed percent escape"},
      {"file:///tmp/voice%2", "has a malformed percent escape"},
      {"file:///tmp/voice%", "has a malformed percent escape"},
  };
  for (const auto& c : refused)
    expectError([&] { fileURLPath(c.url); }, LarkspurError::Kind::custom,
                std::string("The file address ") + c.why + ": " + c.url);
}

// Talks to the loopback test server directly, and counts what reaches the body handler.
class CountingClient final : public HttpClient {
 public:
  HttpResult perform(const HttpRequest& request, const HttpHandlers& handlers, std::stop_token stop) override {
    HttpRequest direct = request;
    direct.ignoreEnvironmentProxy = true;
    HttpHandlers counted = handlers;
    counted.onBody = [this, inner = handlers.onBody](std::string_view piece) {
      bodyBytes += piece.size();
      return inner ? inner(piece) : true;
    };
    return inner_->perform(direct, counted, stop);
  }
  void start(HttpRequest, HttpHandlers, std::stop_token, quillet::platform::Executor&,
             std::function<void(HttpResult)>) override {
    ADD_FAILURE() << "not used by the fetch";
  }
  size_t bodyBytes = 0;

 private:
  std::unique_ptr<HttpClient> inner_ = quillet::platform::makeCurlHttpClient();
};

// An error page is refused at its head: none of it is received into the temporary file,
// however long it is, and the status is what the caller hears.
TEST(RemoteFiles, AnAnswerThatIsNoSuccessIsRefusedBeforeItsBody) {
  quillet::platform::testing::HttpTestServer server;
  const struct {
    int status;
    bool contentLength;
  } answers[] = {{404, true}, {500, false}, {403, true}};
  for (const auto& a : answers) {
    const std::string path = "/" + std::to_string(a.status) + ".wav";
    quillet::platform::testing::HttpScript script{a.status, {}, std::string(256 * 1024, 'e')};
    script.contentLength = a.contentLength;
    server.script(path, script);
    CountingClient client;
    try {
      fetchToTemporaryFile(client, server.url(path), kMaxCloneFileBytes, {});
      ADD_FAILURE() << a.status << " was taken";
    } catch (const AssetDownloadError& e) {
      EXPECT_EQ(e.kind(), AssetDownloadError::Kind::httpStatus) << a.status;
      EXPECT_EQ(e.code(), a.status);
    }
    EXPECT_EQ(client.bodyBytes, 0u) << a.status;
  }
}

}  // namespace
}  // namespace larkspur::voice
