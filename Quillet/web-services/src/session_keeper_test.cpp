// The sign-in session keeper over an in-memory cookie store and keyring, on a virtual clock.
#include "quillet/web-services/session_keeper.h"

#include <gtest/gtest.h>

#include "testing/fake_cookie_store.h"
#include "testing/fake_secret_store.h"
#include "testing/manual_loop.h"
#include "testing/secret_calls.h"

namespace quillet {
namespace {

using platform::WebCookie;
using namespace std::chrono_literals;

// The account is the bare origin, while the keeper below is built from an address ending in
// "/notes". Finding its item under this key shows that the path plays no part in where the session
// is kept.
constexpr const char* kAccount = "https://app.quillet.com";

WebCookie session(std::string value, std::string name = "qss", std::string domain = "app.quillet.com") {
  WebCookie c;
  c.name = std::move(name);
  c.value = std::move(value);
  c.domain = std::move(domain);
  c.path = "/";
  c.secure = true;
  c.httpOnly = true;
  return c;
}

// The keeper and the cookie store share one manual loop, so queued work waits until a test pumps
// it. A test usually fills the keyring, calls restore() to start the watch on the cookies, changes
// a cookie, and calls settle() before it looks at the keyring or the log.
class SessionKeeperTest : public ::testing::Test {
 protected:
  std::optional<platform::testing::FakeSecretStore::Item> saved() {
    auto items = secrets_.items();
    auto found = items.find({"com.quillet.desktop.session", kAccount});
    if (found == items.end()) return std::nullopt;
    return found->second;
  }
  void store(const std::string& record) {
    ASSERT_TRUE(platform::testing::writeSecret(secrets_, "com.quillet.desktop.session", kAccount, record).ok());
  }
  bool restore() {
    bool done = false;
    keeper_.restore([&] { done = true; });
    main_.runUntilIdle();
    return done;
  }
  // Queued change notices reach the keeper, its 300 ms wait after the last change runs out, and
  // then the fetch and the keyring call are carried out. Looking earlier would show the state
  // before the sync.
  void settle() {
    main_.runUntilIdle();
    main_.advance(300ms);
    main_.runUntilIdle();
  }
  size_t logged(std::string_view line) { return std::count(logs_.begin(), logs_.end(), line); }

  platform::testing::ManualLoop main_;
  platform::testing::FakeCookieStore cookies_{main_};
  platform::testing::FakeSecretStore secrets_;
  std::vector<std::string> logs_;
  // Declared last, so it is destroyed first, while the loop, the stores and the log it refers to
  // still exist.
  SessionKeeper keeper_{main_, cookies_, secrets_, *Url::parse("https://app.quillet.com/notes"),
                        [this](std::string_view line) { logs_.emplace_back(line); }};
};

TEST(SessionRecordTest, WritesSortedCompactAndEscaped) {
  WebCookie c = session("a/b");
  c.expires = 1900000000.5;
  EXPECT_EQ(SessionRecord::write(c),
            R"({"domain":"app.quillet.com","expires":1900000000.5,"httpOnly":true,"name":"qss","path":"\/",)"
            R"("secure":true,"value":"a\/b"})");
  EXPECT_EQ(SessionRecord::read(SessionRecord::write(c), 1e9), c);
}

TEST(SessionRecordTest, ReadsWhatItCanAndRefusesTheRest) {
  // Only name, value and domain are needed. A missing path becomes "/", a missing "httpOnly"
  // counts as true, and a missing "secure" as false.
  auto cookie = SessionRecord::read(R"({"name":"__Host-qss","value":"v","domain":"app.quillet.com"})", 0);
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->path, "/");
  EXPECT_TRUE(cookie->httpOnly);
  EXPECT_FALSE(cookie->secure);
  EXPECT_EQ(cookie->expires, std::nullopt);
  const char* refused[] = {
      "not json",
      "[]",
      "",
      R"({"name":"other","value":"v","domain":"d"})",
      R"({"name":"qss","value":"","domain":"d"})",
      R"({"name":"qss","value":"v"})",
      R"({"name":"qss","value":"v","domain":"d","expires":100})",
  };
  // With the time at 1000, the last record, which expired at 100, is refused for its age; the
  // others have no expiry and fail on their form, name, value or domain.
  for (const char* record : refused) EXPECT_EQ(SessionRecord::read(record, 1000), std::nullopt) << record;
  EXPECT_FALSE(SessionRecord::read(R"({"name":"qss","value":"v","domain":"d","httpOnly":false})", 0)->httpOnly);
}

TEST_F(SessionKeeperTest, RestoresTheSavedCookieBeforeTheFirstWindow) {
  // The leading dot makes this a different cookie from the stale one, so the store ends up with
  // both, the restored one second. The keeper must still accept the dotted domain as its own host.
  store(SessionRecord::write(session("saved", "qss", ".app.quillet.com")));
  cookies_.set(session("stale"));
  ASSERT_TRUE(restore());
  ASSERT_EQ(cookies_.cookies.size(), 2u);
  EXPECT_EQ(cookies_.cookies[1].value, "saved");
  EXPECT_EQ(logged("Restored the saved session"), 1u);
  EXPECT_TRUE(cookies_.watched());
  EXPECT_TRUE(keeper_.lastSaved());
}

TEST_F(SessionKeeperTest, NothingToRestore) {
  struct Case {
    const char* name;
    std::optional<std::string> record;
  };
  const Case cases[] = {
      {"no item", std::nullopt},
      {"another host", SessionRecord::write(session("v", "qss", "evil.example"))},
      {"expired", R"({"name":"qss","value":"v","domain":"app.quillet.com","expires":1})"},
      {"no json", "{"},
  };
  for (const auto& c : cases) {
    platform::testing::removeSecret(secrets_, "com.quillet.desktop.session", kAccount);
    if (c.record) store(*c.record);
    cookies_.fetches = 0;
    ASSERT_TRUE(restore()) << c.name;
    EXPECT_TRUE(cookies_.cookies.empty()) << c.name;
    // Without a usable record the store is not even asked for its cookies, yet the watch starts
    // and the completion runs, so a later sign-in can be noticed.
    EXPECT_EQ(cookies_.fetches, 0) << c.name;
    EXPECT_TRUE(logs_.empty()) << c.name;
    EXPECT_TRUE(cookies_.watched()) << c.name;
  }
}

TEST_F(SessionKeeperTest, ALockedKeyringOrARefusedCookieStillOpensTheWindow) {
  secrets_.setLocked(true);
  EXPECT_TRUE(restore());
  secrets_.setLocked(false);
  store(SessionRecord::write(session("saved")));
  cookies_.refuseAdds = true;
  EXPECT_TRUE(restore());
  EXPECT_EQ(logged("Couldn't restore the saved session"), 1u);
}

TEST_F(SessionKeeperTest, TheSameValueUnderTheOtherNameIsLeftAlone) {
  store(SessionRecord::write(session("same")));
  // Both names can carry the session. As the value is already there, adding the saved cookie would
  // only leave two cookies for one session.
  cookies_.set(session("same", "__Host-qss"));
  ASSERT_TRUE(restore());
  EXPECT_EQ(cookies_.cookies.size(), 1u);
  EXPECT_TRUE(logs_.empty());
}

TEST_F(SessionKeeperTest, ABurstOfChangesIsOneSync) {
  ASSERT_TRUE(restore());
  cookies_.fetches = 0;
  // The changes fall at 0, 50, 100, 150 and 200 ms, and each one restarts the 300 ms wait, so the
  // sync is due at 500 ms. A wait counted from the first change would already have fetched at 300
  // ms.
  for (int i = 0; i < 5; ++i) {
    if (i > 0) main_.advance(50ms);
    cookies_.set(session("v" + std::to_string(i)));
  }
  main_.advance(299ms);
  EXPECT_EQ(cookies_.fetches, 0);
  main_.advance(1ms);
  main_.runUntilIdle();
  EXPECT_EQ(cookies_.fetches, 1);
  ASSERT_TRUE(saved());
  EXPECT_EQ(saved()->label, "Quillet sign-in");
  EXPECT_EQ(SessionRecord::read(saved()->secret, 0)->value, "v4");
  const size_t calls = secrets_.calls();
  // This change does start a sync, but the session record equals the last saved one, so the
  // keyring is not called at all.
  cookies_.set(WebCookie{"theme", "dark", "app.quillet.com"});
  settle();
  EXPECT_EQ(secrets_.calls(), calls) << "the record did not change";
}

TEST_F(SessionKeeperTest, TheFirstSessionCookieOfTheServerIsSaved) {
  // Calls the sync directly, with no restore before it. The first cookie is skipped for its
  // domain, and of the two that fit, list order decides, whatever the name: "second" wins over
  // "third".
  keeper_.sync({session("elsewhere", "qss", "other.example"), session("second", "__Host-qss"), session("third")});
  main_.runUntilIdle();
  EXPECT_EQ(SessionRecord::read(saved()->secret, 0)->value, "second");
}

TEST_F(SessionKeeperTest, AFailedWriteIsTriedAgain) {
  ASSERT_TRUE(restore());
  secrets_.setLocked(true);
  cookies_.set(session("v"));
  settle();
  EXPECT_EQ(logged("Couldn't save the session in the Keychain (The keyring is locked)"), 1u);
  // The failed write leaves no last saved record, so the next sync still sees the session as
  // unsaved. The unrelated cookie below is enough to start that sync.
  EXPECT_FALSE(keeper_.lastSaved());
  secrets_.setLocked(false);
  cookies_.set(WebCookie{"theme", "dark", "app.quillet.com"});
  settle();
  ASSERT_TRUE(saved());
  EXPECT_EQ(SessionRecord::read(saved()->secret, 0)->value, "v");
}

TEST_F(SessionKeeperTest, AKeyringLockedAtLaunchKeepsTheSavedSessionThroughUnrelatedChanges) {
  secrets_.setLocked(true);
  ASSERT_TRUE(restore());  // nothing read: the keyring was locked at launch
  secrets_.setLocked(false);
  store(SessionRecord::write(session("old")));
  // This sync finds no session cookie, but the keeper neither restored nor saw one in this run.
  // Treating that as a sign-out would delete a session it merely could not read at launch.
  cookies_.set(WebCookie{"theme", "dark", "app.quillet.com"});
  settle();
  ASSERT_TRUE(saved()) << "no session came and went in this run: no sign-out";
  EXPECT_EQ(SessionRecord::read(saved()->secret, 0)->value, "old");
  EXPECT_EQ(logged("Session ended; forgot the saved session"), 0u);
}

TEST_F(SessionKeeperTest, ASessionThatGoesAwayAfterThisRunHadItIsASignOut) {
  // Restored (added, or found already in the store), or seen in this run: its going away
  // forgets the saved one.
  struct Case {
    const char* name;
    bool savedBefore;       // the keyring holds a session at launch
    bool alreadyInStore;   // ... which the store already has
    bool seenLater;         // the page signs in during the run
  };
  const Case cases[] = {
      {"restored", true, false, false},
      {"found in the store", true, true, false},
      {"seen", false, false, true},
  };
  for (const auto& c : cases) {
    // Each case gets its own keeper, since having held a session in this run is state that would
    // carry over.
    platform::testing::ManualLoop main;
    platform::testing::FakeCookieStore cookies{main};
    platform::testing::FakeSecretStore secrets;
    std::vector<std::string> logs;
    SessionKeeper keeper{main, cookies, secrets, *Url::parse("https://app.quillet.com/notes"),
                         [&](std::string_view line) { logs.emplace_back(line); }};
    if (c.savedBefore) {
      ASSERT_TRUE(platform::testing::writeSecret(secrets, "com.quillet.desktop.session", kAccount,
                                                 SessionRecord::write(session("v")))
                      .ok());
    }
    if (c.alreadyInStore) cookies.cookies.push_back(session("v"));
    keeper.restore([] {});
    main.runUntilIdle();
    if (c.seenLater) cookies.set(session("w"));
    main.advance(300ms);
    main.runUntilIdle();
    ASSERT_EQ(secrets.items().size(), 1u) << c.name;
    cookies.erase("qss");
    main.advance(300ms);
    main.runUntilIdle();
    EXPECT_TRUE(secrets.items().empty()) << c.name;
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "Session ended; forgot the saved session"), 1) << c.name;
  }
}

TEST_F(SessionKeeperTest, AFailedCookieFetchChangesNothingStored) {
  ASSERT_TRUE(restore());
  cookies_.set(session("v"));
  settle();
  ASSERT_TRUE(saved());
  cookies_.failFetches = true;
  cookies_.erase("qss");
  settle();
  EXPECT_TRUE(saved()) << "a failed fetch is no sign-out";
  EXPECT_EQ(logged("Couldn't read the cookies to keep the session"), 1u);
  cookies_.failFetches = false;
  cookies_.set(WebCookie{"theme", "dark", "app.quillet.com"});
  settle();
  EXPECT_FALSE(saved()) << "the next good fetch tells the sign-out";
}

TEST_F(SessionKeeperTest, AFailedRemovalKeepsLastSavedAndIsLogged) {
  ASSERT_TRUE(restore());
  cookies_.set(session("v"));
  settle();
  ASSERT_TRUE(keeper_.lastSaved());
  secrets_.setLocked(true);
  cookies_.set(session(""));  // emptied: signed out
  settle();
  // The record stays known until the keyring has really dropped it, so the next sync tries the
  // removal again, and only that success logs the end of the session.
  EXPECT_TRUE(keeper_.lastSaved());
  EXPECT_EQ(logged("Couldn't forget the saved session (The keyring is locked)"), 1u);
  secrets_.setLocked(false);
  cookies_.erase("qss");
  settle();
  EXPECT_FALSE(saved());
  EXPECT_FALSE(keeper_.lastSaved());
  EXPECT_EQ(logged("Session ended; forgot the saved session"), 1u);
  // The quotes matter: a bare v also occurs in words such as "saved", while the quoted form is how
  // a record would show the value.
  for (const auto& line : logs_) EXPECT_EQ(line.find("\"v\""), std::string::npos) << "the value is never logged";
}

}  // namespace
}  // namespace quillet
