// Sign-in on real WebKitGTK, gnome-keyring and a loopback page server: the session cookie
// kept across a restart and forgotten at sign-out, and the provider sign-in window.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "quillet/platform/glib_main_loop.h"
#include "quillet/platform/webkit_engine.h"
#include "quillet/web-services/provider_sheet.h"
#include "quillet/web-services/session_keeper.h"
#include "testing/desktop_session.h"
#include "testing/desktop_view_host.h"
#include "testing/http_test_server.h"
#include "testing/secret_calls.h"

namespace quillet {
namespace {

namespace pt = platform::testing;

// The keyring, the web engine and the page server are real, so the tests wait with spinUntil for a
// result instead of moving a clock. The desktop session is declared first and so outlives the
// other members; the secret store is made in SetUp, after the keyring is known to run.
class SignInDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pt::startToolkit()) << "no display";
    ASSERT_NE(session_.keyring(), nullptr) << session_.error();
    secrets_ = platform::makeSecretServiceStore();
    pt::HttpScript html;
    html.headers = {{"Content-Type", "text/html"}};
    html.body = "<!doctype html><title>notes</title>";
    server_.script("/", html);
    auto login = html;
    // Without Max-Age or Expires this cookie is not meant to outlast the browser session, so
    // finding it after a restart points to the keeper.
    login.headers.push_back({"Set-Cookie", "qss=signed-in-42; Path=/; HttpOnly"});
    server_.script("/login", login);
    auto logout = html;
    logout.headers.push_back({"Set-Cookie", "qss=; Path=/; Max-Age=0"});
    server_.script("/logout", logout);
  }
  std::optional<std::string> saved() {
    return pt::readSecret(*secrets_, "com.quillet.desktop.session", account()).second;
  }
  // Must match the origin the keeper takes from serverUrl(): with the port, without the final
  // slash.
  std::string account() { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  Url serverUrl() { return *Url::parse(server_.url("/")); }

  void load(platform::WebView& view, const std::string& path) {
    bool finished = false;
    platform::WebViewEvents events;
    events.loadFinished = [&] { finished = true; };
    view.setEvents(events);
    view.loadUrl(server_.url(path));
    ASSERT_TRUE(pt::spinUntil([&] { return finished; }));
    // The handler refers to a local flag, so it is cleared before the flag goes out of scope; a
    // later load event would otherwise write to dead memory.
    view.setEvents({});
  }

  pt::DesktopSession session_;
  pt::EngineFolder folder_{"quillet-sign-in"};
  std::unique_ptr<platform::SecretStore> secrets_;
  platform::GlibMainLoop main_;
  pt::HttpTestServer server_;
  std::vector<std::string> logs_;
};

TEST_F(SignInDesktopTest, TheSessionSurvivesARestartAndEndsWithSignOut) {
  {
    auto engine = pt::createTestEngine(folder_ / "first", {});
    ASSERT_NE(engine->cookieStore(), nullptr);
    SessionKeeper keeper(main_, *engine->cookieStore(), *secrets_, serverUrl(),
                         [this](std::string_view line) { logs_.emplace_back(line); });
    bool restored = false;
    // The page loads only after the restore is done; by then the keeper watches the cookie store,
    // so the sign-in below is noticed.
    keeper.restore([&] { restored = true; });
    ASSERT_TRUE(pt::spinUntil([&] { return restored; }));
    auto view = engine->createView();
    pt::OffscreenViewHost shown(*view);
    load(*view, "/login");
    // The end of the load is too early to look: the keeper first waits for the changes to settle,
    // then fetches the cookies and writes the keyring.
    ASSERT_TRUE(pt::spinUntil([&] { return keeper.lastSaved().has_value(); }));
    auto record = SessionRecord::read(saved().value_or(""), 0);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->value, "signed-in-42");
    for (const auto& line : logs_) EXPECT_EQ(line.find("signed-in-42"), std::string::npos);
  }
  {
    // The next start: a fresh context gets the cookie before its first load.
    auto engine = pt::createTestEngine(folder_ / "second", {});
    SessionKeeper keeper(main_, *engine->cookieStore(), *secrets_, serverUrl(),
                         [this](std::string_view line) { logs_.emplace_back(line); });
    bool restored = false;
    keeper.restore([&] { restored = true; });
    ASSERT_TRUE(pt::spinUntil([&] { return restored; }));
    // The log still holds the lines of the first run, so only the last one tells about this start.
    EXPECT_EQ(logs_.back(), "Restored the saved session");
    // The count before the load is also the index of the first request after it, so
    // requests()[before] is the load of "/".
    const size_t before = server_.requestCount();
    auto view = engine->createView();
    pt::OffscreenViewHost shown(*view);
    load(*view, "/");
    ASSERT_GT(server_.requestCount(), before);
    EXPECT_EQ(server_.requests()[before].header("Cookie"), "qss=signed-in-42");

    load(*view, "/logout");
    ASSERT_TRUE(pt::spinUntil([&] { return !keeper.lastSaved().has_value(); }));
    EXPECT_EQ(saved(), std::nullopt);
    EXPECT_EQ(logs_.back(), "Session ended; forgot the saved session");
  }
}

TEST_F(SignInDesktopTest, TheProviderWindowReturnsTheCallback) {
  pt::HttpScript redirect;
  redirect.redirectTo = "quillet://sign-in?code=1";
  server_.script("/api/v1/auth/sso/google/start", redirect);
  auto engine = pt::createTestEngine(folder_ / "sheet", {});
  auto windows = platform::createSignInWindows(*engine);
  ProviderSheet sheet(*windows, *WebOrigin::from_string(account()), [this](std::string_view l) { logs_.emplace_back(l); });

  std::optional<std::string> answer;
  BridgeMessage request;
  request.type = "signIn.provider";
  request.id = "s1";
  request.payload = {{"provider", "google"},
                     {"url", server_.url("/api/v1/auth/sso/google/start?client=app&challenge=") + std::string(43, 'c')}};
  // An answer without JSON becomes the text "null", so the wait below ends either way.
  BridgeReply reply(main_, "s1", [&](std::optional<std::string> json) { answer = json.value_or("null"); });
  // True means only that the sheet took the request; the answer comes later, once the window has
  // followed the redirect to the "quillet" address.
  ASSERT_TRUE(sheet.handle(request, nullptr, reply));  // over the active window
  ASSERT_TRUE(pt::spinUntil([&] { return answer.has_value(); }));
  const auto json = nlohmann::json::parse(*answer);
  EXPECT_EQ(json["payload"]["url"], "quillet://sign-in?code=1") << *answer;
  EXPECT_FALSE(sheet.open());
}

}  // namespace
}  // namespace quillet
