// A CookieStore in memory for unit tests: answers through the main loop like the real one,
// counts its fetches, and can be made to refuse cookies.
#pragma once

#include <vector>

#include "quillet/platform/cookie_store.h"
#include "quillet/platform/executor.h"

namespace quillet::platform::testing {

class FakeCookieStore final : public CookieStore {
 public:
  explicit FakeCookieStore(Executor& main) : main_(main) {}

  void allCookies(std::function<void(std::optional<std::vector<WebCookie>>)> done) override;
  void addCookie(const WebCookie& cookie, std::function<void(bool added)> done) override;
  void setOnChange(std::function<void()> onChange) override { onChange_ = std::move(onChange); }

  // What a page or server does: sets (or replaces) or deletes a cookie, and tells the watcher.
  void set(const WebCookie& cookie);
  void erase(const std::string& name);

  std::vector<WebCookie> cookies;
  bool refuseAdds = false;
  bool failFetches = false;  // every fetch fails
  int fetches = 0;
  bool watched() const { return static_cast<bool>(onChange_); }

 private:
  void put(const WebCookie& cookie);
  Executor& main_;
  std::function<void()> onChange_;
};

}  // namespace quillet::platform::testing
