/*
 * Keeps cookies in a vector and answers fetches and adds through tasks posted to the main
 * executor, while set and erase act and notify at once. The tasks capture `this`, so the store
 * must outlive them.
 */
#include "testing/fake_cookie_store.h"

#include <algorithm>

namespace quillet::platform::testing {

void FakeCookieStore::allCookies(std::function<void(std::optional<std::vector<WebCookie>>)> done) {
  ++fetches;
  main_.post([this, done = std::move(done)] {
    // Read when the task runs, so a test can still change the flag or the cookies after the call.
    if (failFetches) return done(std::nullopt);
    done(cookies);
  });
}

void FakeCookieStore::addCookie(const WebCookie& cookie, std::function<void(bool added)> done) {
  main_.post([this, cookie, done = std::move(done)] {
    if (!refuseAdds) put(cookie);
    done(!refuseAdds);
    // The watcher hears of the cookie after `done`, and not at all when it was refused.
    if (!refuseAdds && onChange_) onChange_();
  });
}

void FakeCookieStore::put(const WebCookie& cookie) {
  // Name, domain and path together identify a cookie; the same name under another path is a second
  // entry.
  auto same = std::find_if(cookies.begin(), cookies.end(), [&](const WebCookie& c) {
    return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
  });
  if (same != cookies.end()) {
    *same = cookie;
  } else {
    cookies.push_back(cookie);
  }
}

void FakeCookieStore::set(const WebCookie& cookie) {
  put(cookie);
  if (onChange_) onChange_();
}

void FakeCookieStore::erase(const std::string& name) {
  std::erase_if(cookies, [&](const WebCookie& c) { return c.name == name; });
  if (onChange_) onChange_();
}

}  // namespace quillet::platform::testing
