// When a window's header (its title strip and window buttons) shows. Out of full screen it
// always does. In full screen it hides, and comes down while the pointer touches the top
// edge of the screen; it stays while the pointer is over it or its menu is open, and goes
// once the pointer moves below it.
#pragma once

#include <optional>

namespace quillet::platform {

class HeaderReveal {
 public:
  // How close to the top edge, in pixels, the pointer brings the header down.
  static constexpr double kEdge = 2;

  // `height`: how far down from the top the header reaches when it shows.
  explicit HeaderReveal(double height) : height_(height) {}

  void setHeight(double height) { height_ = height; }
  // Entering full screen hides the header; leaving it shows it.
  void setFullScreen(bool fullScreen);
  // The pointer moved to `y` pixels below the window's top; none: it left the window.
  void pointerMoved(std::optional<double> y);
  void setMenuOpen(bool open) { menuOpen_ = open; }

  bool shown() const { return !fullScreen_ || menuOpen_ || revealed_; }

 private:
  double height_;
  bool fullScreen_ = false;
  bool menuOpen_ = false;
  bool revealed_ = false;  // in full screen, brought down by the pointer
};

}  // namespace quillet::platform
