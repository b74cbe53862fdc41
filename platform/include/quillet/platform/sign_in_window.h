// A window in which the user signs in with an identity provider: it loads the start address
// in a web view of the shared context and ends at the first navigation, in any frame, to the
// application's own callback scheme.
//
// Everything here runs on the main thread.
#pragma once

#include <functional>
#include <string>

namespace quillet::platform {

struct SignInEnd {
  enum class Kind { callback, cancelled, failed };
  Kind kind = Kind::failed;
  std::string url;     // the callback address, for `callback`
  std::string reason;  // why, for `failed`
};

class SignInWindows {
 public:
  virtual ~SignInWindows() = default;

  // Opens a modal window over `parent` (a toolkit window; null: the active window) on `url`.
  // Pages load in place, pop-ups included; addresses of other schemes than http, https and
  // `callbackScheme` are not followed. `done` runs once, later, on the main loop: with the
  // first address of `callbackScheme`, or cancelled when the user closes the window. False
  // when no window could be opened (`done` is then never called).
  virtual bool open(const std::string& url, const std::string& callbackScheme, void* parent,
                    std::function<void(SignInEnd)> done) = 0;
};

}  // namespace quillet::platform
