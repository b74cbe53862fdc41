// Keeps the web application's sign-in across launches: copies the server's session cookie
// into the keyring whenever it changes, puts it back into the cookie store at launch before
// the first window loads the page, and forgets the copy when the cookie goes away.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/platform/cookie_store.h"
#include "quillet/platform/main_loop.h"
#include "quillet/platform/secret_store.h"
#include "quillet/url.h"

namespace quillet {

// The session record: one compact JSON object describing one cookie.
namespace SessionRecord {
// The session cookies' names.
inline constexpr std::string_view kNames[] = {"qss", "__Host-qss"};
bool isSessionName(std::string_view name);
// Keys in ascending order, no white space, "/" written as "\/"; "expires" only when the
// cookie has an expiry date.
std::string write(const platform::WebCookie& cookie);
// The cookie, or none when the record is no JSON object, names another cookie, has an empty
// value or no domain, or has expired by `now` (seconds since 1970).
std::optional<platform::WebCookie> read(std::string_view record, double now);
}  // namespace SessionRecord

class SessionKeeper {
 public:
  static constexpr std::string_view kService = "com.quillet.desktop.session";
  static constexpr std::string_view kLabel = "Quillet sign-in";
  static constexpr platform::Duration kDebounce = std::chrono::milliseconds(300);

  // `server` is the web application's address: its host owns the session cookie and its
  // origin's text names the keyring item. Everything must outlive the keeper.
  SessionKeeper(platform::MainLoop& main, platform::CookieStore& cookies, platform::SecretStore& secrets,
                const Url& server, std::function<void(std::string_view)> log = {});
  ~SessionKeeper();
  SessionKeeper(const SessionKeeper&) = delete;
  SessionKeeper& operator=(const SessionKeeper&) = delete;

  // Once, at launch, on the main thread: `completion` runs exactly once, on the main loop,
  // after the saved cookie (when usable) is in the store; it runs also when the keyring or
  // the cookie store fail. The keeper watches the store from then on.
  void restore(std::function<void()> completion);

  // Brings the keyring in line with the server's session cookie among `cookies`: saves it
  // when it changed, and forgets the saved one when the session went away after this run
  // had it (a sign-out).
  void sync(const std::vector<platform::WebCookie>& cookies);

  const std::optional<std::string>& lastSaved() const { return lastSaved_; }

 private:
  void watch();
  void scheduleSync();
  bool belongsToServer(const platform::WebCookie& cookie) const;

  platform::MainLoop& main_;
  platform::CookieStore& cookies_;
  platform::SecretStore& secrets_;
  std::string host_;
  std::string account_;
  std::function<void(std::string_view)> log_;
  std::optional<std::string> lastSaved_;
  // The server's session cookie was in the store during this run (restored, saved or seen).
  bool hadSession_ = false;
  platform::TimerHandle pending_;
  std::shared_ptr<SessionKeeper*> self_;  // cleared on destruction; late answers test it
};

}  // namespace quillet
