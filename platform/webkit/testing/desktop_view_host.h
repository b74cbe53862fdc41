// For desktop tests of web views: starts GTK (on a private Xvfb when there is no display), shows a view in an off-screen window, and
// runs the GLib main loop until a condition holds.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillet/platform/web_engine.h"
#include "quillet/platform/web_view.h"
#include "testing/main_context_spin.h"  // spinUntil

namespace quillet::platform::testing {

// Initialises GTK once; false when there is no display.
bool startToolkit();

// A web engine whose data and cache live in `folder` (a test's own temporary folder).
std::unique_ptr<WebEngine> createTestEngine(const std::filesystem::path& folder,
                                            std::vector<MessageHandlerSpec> handlers,
                                            std::string version = "2.3.1");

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

// A click of the primary button at (x, y) of the view, delivered through GTK as the user's
// own (the page sees a trusted click with user activation).
void clickView(WebView& view, double x, double y);

}  // namespace quillet::platform::testing
