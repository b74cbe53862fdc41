// The web views' shared cookie store, as the application's sign-in session keeper needs it.
//
// Everything here runs on the main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillet::platform {

struct WebCookie {
  std::string name;
  std::string value;
  std::string domain;
  std::string path = "/";
  bool secure = false;
  bool httpOnly = false;
  std::optional<double> expires;  // seconds since 1970; none for a cookie of the session
  friend bool operator==(const WebCookie&, const WebCookie&) = default;
};

class CookieStore {
 public:
  virtual ~CookieStore() = default;

  // Every cookie of the store, in the store's order; none when the store could not be read.
  // `done` runs later on the main thread.
  virtual void allCookies(std::function<void(std::optional<std::vector<WebCookie>>)> done) = 0;

  // Sets `cookie` with the same-site policy lax, replacing one of the same name, domain and
  // path; `done` runs later on the main thread, told whether the store took it.
  virtual void addCookie(const WebCookie& cookie, std::function<void(bool added)> done) = 0;

  // Called on the main thread after the store's cookies changed; an empty function stops it.
  virtual void setOnChange(std::function<void()> onChange) = 0;
};

}  // namespace quillet::platform
