// For desktop tests of web views: starts GTK (on a private Xvfb when there is no display), makes
// engines over a temporary folder that outlives their processes, shows a view in an off-screen
// window, and runs the GLib main loop until a condition holds.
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
#include "testing/temp_folder.h"

namespace quillet::platform::testing {

// Initialises GTK once; false when there is no display.
bool startToolkit();

// A web engine whose data and cache live in `folder` (a test's own EngineFolder).
std::unique_ptr<WebEngine> createTestEngine(const std::filesystem::path& folder,
                                            std::vector<MessageHandlerSpec> handlers,
                                            std::string version = "2.3.1");

// Runs the default main context until no web or network process that this process started
// is left (each ends shortly after the last engine is gone); false when `limit` passed first.
bool waitForEngineProcesses(std::chrono::milliseconds limit = std::chrono::seconds(20));

// A test's temporary folder for the data and cache of its web engines: it goes once the
// engines are gone and their processes have ended, since until then they may still write
// in it (the network process stores its cache as it ends). Destroy the engines first.
class EngineFolder {
 public:
  explicit EngineFolder(const std::string& prefix = "quillet-engine") : folder_(prefix) {}
  ~EngineFolder() { waitForEngineProcesses(); }  // then the folder is removed
  EngineFolder(const EngineFolder&) = delete;
  EngineFolder& operator=(const EngineFolder&) = delete;

  const std::filesystem::path& path() const { return folder_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return folder_ / name; }

 private:
  TempFolder folder_;
};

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
