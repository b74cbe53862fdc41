// For desktop tests of web views: starts GTK, shows a view in an off-screen window, and
// runs the GLib main loop until a condition holds.
#pragma once

#include <chrono>
#include <functional>

#include "quillet/platform/web_view.h"

namespace quillet::platform::testing {

// Initialises GTK once; false when there is no display.
bool startToolkit();

// Keeps `view` in an off-screen toplevel window while alive (pages run as in a shown window).
class OffscreenViewHost {
 public:
  explicit OffscreenViewHost(WebView& view);
  ~OffscreenViewHost();
  OffscreenViewHost(const OffscreenViewHost&) = delete;
  OffscreenViewHost& operator=(const OffscreenViewHost&) = delete;

 private:
  void* window_;
  void* widget_;
};

// Dispatches the default GLib main context until `done()` holds; false when `limit` passed
// first (a test's guard against a hang, never the answer it waits for).
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace quillet::platform::testing
