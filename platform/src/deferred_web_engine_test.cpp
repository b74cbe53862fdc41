// The engine made on first use: nothing is made until its first view; schemes and cookie
// requests made before reach it, in their order, once it is.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillet/platform/web_engine.h"
#include "testing/fake_cookie_store.h"
#include "testing/fake_desktop.h"
#include "testing/manual_loop.h"

namespace quillet::platform {
namespace {

using testing::FakeCookieStore;
using testing::ManualLoop;

// An engine that says what was asked of it, with a cookie store of its own (or none).
class RecordingEngine final : public WebEngine {
 public:
  // Both the list and the store are borrowed from the test, which must keep them alive as long as
  // the engine.
  RecordingEngine(std::vector<std::string>& said, CookieStore* cookies) : said_(said), cookies_(cookies) {}
  std::unique_ptr<WebView> createView() override {
    said_.push_back("view");
    return std::make_unique<testing::FakeWebView>();
  }
  void registerScheme(const std::string& scheme, const std::string& allowOrigin, SchemeHandler) override {
    said_.push_back("scheme " + scheme + " " + allowOrigin);
  }
  const std::string& userAgent() const override { return agent_; }
  CookieStore* cookieStore() override { return cookies_; }

 private:
  std::vector<std::string>& said_;
  CookieStore* cookies_;
  std::string agent_ = "agent";
};

// The factory and the engine write to the same list, so one comparison shows the order of making,
// registering and viewing.
struct DeferredEngineTest : ::testing::Test {
  ManualLoop loop;
  // Built with the loop, so the loop has to be declared first.
  FakeCookieStore store{loop};
  std::vector<std::string> said;
  int made = 0;
  // A null store stands for an engine that keeps no cookies. The factory captures the fixture and
  // runs only when the engine is needed.
  std::unique_ptr<WebEngine> deferred(CookieStore* cookies) {
    return deferWebEngine([this, cookies] {
      ++made;
      said.push_back("made");
      return std::make_unique<RecordingEngine>(said, cookies);
    });
  }
};

TEST_F(DeferredEngineTest, IsMadeOnceByItsFirstViewWithTheSchemesRegisteredBefore) {
  auto engine = deferred(&store);
  engine->registerScheme("quillet-help", "https://app.example", {});
  // The wrapper hands out a cookie store of its own, so asking for it must not make the engine.
  ASSERT_NE(engine->cookieStore(), nullptr);
  EXPECT_EQ(made, 0);
  ASSERT_NE(engine->createView(), nullptr);
  engine->registerScheme("late", "", {});
  ASSERT_NE(engine->createView(), nullptr);
  EXPECT_EQ(made, 1);
  // The early scheme arrives before the first view is created, and the late one goes straight
  // through. Its empty origin leaves the trailing space in "scheme late ".
  EXPECT_EQ(said, (std::vector<std::string>{"made", "scheme quillet-help https://app.example", "view",
                                            "scheme late ", "view"}));
  // Asking for the user agent would itself make the engine, so it comes after the count has been
  // checked.
  EXPECT_EQ(engine->userAgent(), "agent");
}

TEST_F(DeferredEngineTest, CookieRequestsWaitForTheEngineAndGoOnInTheirOrder) {
  // The old value makes the order visible: a read that overtook the add would answer "value old".
  store.cookies.push_back(WebCookie{"qss", "old", "app.example"});
  auto engine = deferred(&store);
  CookieStore& cookies = *engine->cookieStore();
  std::vector<std::string> answers;
  int changes = 0;
  cookies.setOnChange([&] { ++changes; });
  cookies.addCookie(WebCookie{"qss", "new", "app.example"}, [&](bool added) {
    answers.push_back(added ? "added" : "refused");
  });
  cookies.allCookies([&](std::optional<std::vector<WebCookie>> all) {
    answers.push_back(all && all->size() == 1 ? "value " + all->front().value : "unread");
  });
  loop.runUntilIdle();
  EXPECT_EQ(made, 0);
  EXPECT_TRUE(answers.empty());
  // The observer is kept by the wrapper for now; the real store must not have been given one yet.
  EXPECT_FALSE(store.watched());

  ASSERT_NE(engine->createView(), nullptr);
  loop.runUntilIdle();
  // Still one cookie, since the new value replaced the old one of the same name.
  EXPECT_EQ(answers, (std::vector<std::string>{"added", "value new"}));
  EXPECT_TRUE(store.watched());
  // The add above may already have counted as a change, so only the difference is checked.
  const int before = changes;
  store.set(WebCookie{"other", "x", "app.example"});
  EXPECT_EQ(changes, before + 1);
  // Once the engine is made, requests go straight to its store.
  cookies.allCookies([&](std::optional<std::vector<WebCookie>> all) { answers.push_back(all ? "read" : "unread"); });
  loop.runUntilIdle();
  EXPECT_EQ(answers.back(), "read");
}

TEST_F(DeferredEngineTest, AnEngineWithoutCookiesAnswersTheWaitingRequestsAsUnreadAndRefused) {
  auto engine = deferred(nullptr);
  std::vector<std::string> answers;
  engine->cookieStore()->allCookies([&](std::optional<std::vector<WebCookie>> all) {
    answers.push_back(all ? "read" : "unread");
  });
  engine->cookieStore()->addCookie(WebCookie{"qss", "v", "app.example"},
                                   [&](bool added) { answers.push_back(added ? "added" : "refused"); });
  ASSERT_NE(engine->createView(), nullptr);
  // The loop is never run here: the wrapper answers both requests itself while createView makes
  // the engine, in the order they were asked.
  EXPECT_EQ(answers, (std::vector<std::string>{"unread", "refused"}));
}

}  // namespace
}  // namespace quillet::platform
