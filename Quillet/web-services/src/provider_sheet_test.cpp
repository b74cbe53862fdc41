// The provider sign-in sheet's page request over a fake sign-in window.
#include "quillet/web-services/provider_sheet.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/manual_loop.h"

namespace quillet {
namespace {

// A challenge of 43 characters is accepted; the invalid cases below use one of 42 to show that a
// shorter one is refused.
const std::string kChallenge(43, 'c');

// Records what the sheet asked for and keeps its callback, so a test decides when and how the
// window ends by calling end().
class FakeSignInWindows final : public platform::SignInWindows {
 public:
  bool open(const std::string& url, const std::string& scheme, void* parent,
            std::function<void(platform::SignInEnd)> done) override {
    ++opened;
    // The parameters hide the members of the same name, so this-> is needed to store them.
    this->url = url;
    this->scheme = scheme;
    this->parent = parent;
    this->done = std::move(done);
    return opens;
  }
  void end(platform::SignInEnd::Kind kind, std::string address = {}, std::string reason = {}) {
    // The callback is moved out before it runs, so an open() made during the call can store a new
    // one without replacing the one running.
    auto call = std::move(done);
    call(platform::SignInEnd{kind, std::move(address), std::move(reason)});
  }
  int opened = 0;
  bool opens = true;
  std::string url, scheme;
  void* parent = nullptr;
  std::function<void(platform::SignInEnd)> done;
};

class ProviderSheetTest : public ::testing::Test {
 protected:
  // Sends the request; the page's answer once the main loop has run (null while none).
  std::shared_ptr<nlohmann::json> ask(Object payload) {
    BridgeMessage m;
    m.type = "signIn.provider";
    m.id = "s1";
    m.payload = std::move(payload);
    // Shared with the reply's lambda, so a test can keep the pointer and see an answer that comes
    // long after ask() has returned. It stays null until then, while a reply without JSON shows up
    // as the string "empty".
    auto answer = std::make_shared<nlohmann::json>();
    BridgeReply reply(main_, "s1", [answer](std::optional<std::string> json) {
      *answer = json ? nlohmann::json::parse(*json) : nlohmann::json("empty");
    });
    // The sheet must take on each signIn.provider request, also those it refuses, so this holds in
    // all the tests.
    EXPECT_TRUE(sheet_.handle(m, &window_, reply));
    main_.runUntilIdle();
    return answer;
  }
  static Object start(std::string provider = "google") {
    return Object{{"provider", provider},
                  {"url", "https://app.quillet.com/api/v1/auth/sso/" + provider + "/start?client=app&challenge=" + kChallenge}};
  }

  platform::testing::ManualLoop main_;
  FakeSignInWindows windows_;
  int window_ = 0;
  std::vector<std::string> logs_;
  // Declared last so that it is built after the windows and logs it refers to and destroyed before
  // them.
  ProviderSheet sheet_{windows_, WebOrigin("https", "app.quillet.com", std::nullopt),
                       [this](std::string_view line) { logs_.emplace_back(line); }};
};

TEST_F(ProviderSheetTest, ReturnsTheCallbackAddress) {
  auto answer = ask(start());
  EXPECT_TRUE(answer->is_null()) << "answered when the sheet ends";
  EXPECT_EQ(windows_.scheme, "quillet");
  EXPECT_EQ(windows_.parent, &window_);
  // Asked while the first sheet is still open. The refusal must not disturb the first request,
  // which gets its callback address below.
  auto second = ask(start("apple"));
  EXPECT_EQ((*second)["error"], "busy");
  windows_.end(platform::SignInEnd::Kind::callback, "quillet://sign-in?code=1");
  main_.runUntilIdle();
  EXPECT_EQ((*answer)["payload"]["url"], "quillet://sign-in?code=1");
  // Still one: the busy request never reached the window.
  EXPECT_EQ(windows_.opened, 1);
  EXPECT_TRUE(logs_.empty());
}

TEST_F(ProviderSheetTest, InvalidRequestsOpenNoWindow) {
  // In order: no provider, a provider with a capital letter, a host other than the app's, a
  // challenge one character short, and no url.
  const Object invalid[] = {
      {{"url", "https://app.quillet.com/api/v1/auth/sso/google/start?client=app&challenge=" + kChallenge}},
      {{"provider", "Google"}, {"url", "https://app.quillet.com/api/v1/auth/sso/Google/start?client=app&challenge=" + kChallenge}},
      {{"provider", "google"}, {"url", "https://evil.example/api/v1/auth/sso/google/start?client=app&challenge=" + kChallenge}},
      {{"provider", "google"}, {"url", "https://app.quillet.com/api/v1/auth/sso/google/start?client=app&challenge=" + std::string(42, 'c')}},
      {{"provider", "google"}},
  };
  for (const auto& payload : invalid) EXPECT_EQ((*ask(payload))["error"], "invalid");
  EXPECT_EQ(windows_.opened, 0);
}

TEST_F(ProviderSheetTest, CancelledFailedAndNoCallback) {
  auto cancelled = ask(start());
  windows_.end(platform::SignInEnd::Kind::cancelled);
  main_.runUntilIdle();
  EXPECT_EQ((*cancelled)["error"], "cancelled");
  EXPECT_TRUE(logs_.empty());

  auto noQuery = ask(start());  // a new sheet may open right after
  // The scheme is right but there is no query, so the address is not a valid return and the page
  // gets "failed" and not a url.
  windows_.end(platform::SignInEnd::Kind::callback, "quillet://sign-in");
  main_.runUntilIdle();
  EXPECT_EQ((*noQuery)["error"], "failed");
  // Comparing the whole list also shows that this failure logged exactly one line.
  EXPECT_EQ(logs_, std::vector<std::string>{"Provider sign-in sheet failed: no callback"});

  // Now open() itself returns false. The page is answered at once, without end() being called, and
  // the sheet must not count as open.
  windows_.opens = false;
  EXPECT_EQ((*ask(start()))["error"], "failed");
  EXPECT_FALSE(sheet_.open());
}

}  // namespace
}  // namespace quillet
