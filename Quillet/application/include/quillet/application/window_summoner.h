// Shows and hides the primary window with the show-and-hide animation, as the application
// controller asks for it. Main thread only.
#pragma once

#include <functional>

#include <cstdint>
#include <string_view>

namespace quillet {

class MainWindowController;

class WindowSummoner {
 public:
  virtual ~WindowSummoner() = default;
  // True while an animation runs; toggles are ignored meanwhile.
  virtual bool animating() const = 0;
  // The style the "windowAnimation" setting asks for now: "origami" or "none".
  virtual std::string_view style() const = 0;
  // Brings the hidden window back, in front with the focus, for a user action at
  // `event_time` (the window system's time of the action; 0 when there is none); `done`
  // runs once it is back.
  virtual void summon(MainWindowController& window, uint32_t event_time, std::function<void()> done) = 0;
  // Sends the shown window away.
  virtual void dismiss(MainWindowController& window) = 0;
  // Keeps the visible window's current look for the next summon, before it is hidden
  // without animation.
  virtual void keepLook(MainWindowController& window) { (void)window; }
};

}  // namespace quillet
