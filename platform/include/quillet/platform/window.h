// A top-level application window whose header the page may draw: client-side decorations,
// the window buttons as small overlays in the top corners, and a header strip with title and
// subtitle that shows only while the page does not draw its own. In full screen the header
// hides until the pointer reaches the top edge.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "quillet/platform/web_view.h"

namespace quillet::platform {

// Where the window is and how big it is, in screen pixels. Some window systems (Wayland) do
// not tell a window its position: `position` is then none and only the size is kept.
struct WindowFrame {
  struct Position {
    int x = 0, y = 0;
    friend bool operator==(const Position&, const Position&) = default;
  };
  std::optional<Position> position;
  int width = 0;
  int height = 0;
  friend bool operator==(const WindowFrame&, const WindowFrame&) = default;
};

// A rectangle of the screen, in pixels of the window system's root (y grows downward).
struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// The widths the window buttons take at each top corner of the window, in pixels (0 for a
// side without buttons).
struct ButtonInsets {
  double leading = 0;
  double trailing = 0;
  friend bool operator==(const ButtonInsets&, const ButtonInsets&) = default;
};

// What the window tells its owner. Every member may be left empty.
struct WindowEvents {
  // The close button or the window manager asks to close; answer false to keep the window.
  std::function<bool()> shouldClose;
  // The minimise button was pressed; the owner decides (minimize() does it as usual).
  std::function<void()> minimizeRequested;
  std::function<void()> becameActive;
  std::function<void(bool fullScreen)> fullScreenChanged;
  // The window was maximized or restored, by the application or the window manager.
  std::function<void(bool maximized)> maximizedChanged;
  // The window was moved or resized by the user or the window manager.
  std::function<void()> frameChanged;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual void setEvents(WindowEvents events) = 0;
  // Fills the window below the header strip (or under the whole window, see setHeaderShown).
  virtual void setContent(void* nativeWidget) = 0;

  virtual void setTitle(const std::string& title) = 0;
  virtual std::string title() const = 0;
  virtual void setSubtitle(const std::string& subtitle) = 0;
  // Shown: a header strip of `height` pixels with title and subtitle above the content.
  // Hidden: the content runs to the top of the window, under the button overlays.
  virtual void setHeaderShown(bool shown, int height) = 0;

  // The button groups' widths; none when they cannot be measured.
  virtual std::optional<ButtonInsets> buttonInsets() const = 0;

  virtual bool isFullScreen() const = 0;
  virtual bool isMaximized() const = 0;
  virtual bool isVisible() const = 0;
  // The window has the keyboard focus.
  virtual bool isActive() const = 0;
  // The window is minimised to the task bar.
  virtual bool isMinimized() const = 0;
  // The first (left) mouse button is held down now.
  virtual bool primaryButtonHeld() const = 0;

  // Moves the window with the pointer, starting from `press` (which must still be held).
  virtual void beginMoveDrag(const ButtonPress& press) = 0;
  virtual void minimize() = 0;
  // Asks the window manager to maximize the window or to restore it; the change is told
  // through maximizedChanged once it happened.
  virtual void toggleMaximize() = 0;
  // Opens the window's menu (the menu button beside the window buttons) for the keyboard,
  // bringing the header down first in full screen. Nothing for a window without a menu.
  virtual void openMenu() = 0;
  // Asks the window manager to show the window over the whole screen, or to stop; the
  // change is told through fullScreenChanged once it happened.
  virtual void setFullScreen(bool fullScreen) { (void)fullScreen; }
  virtual void show() = 0;
  // Shows the window and gives it the focus for a user action at `eventTime` (the window
  // system's time of a key press), so that focus stealing prevention lets it come forward.
  virtual void presentAt(uint32_t eventTime) {
    (void)eventTime;
    show();
  }
  virtual void hide() = 0;
  // Runs `done` once, on the main loop, after the window's first frame is on the screen; at
  // the next turn of the loop when the window is not shown (or has drawn already), and at the
  // latest kFirstFrameWaitMs after this call when no frame comes (a window the window system
  // never lets draw). Nothing runs once the window is gone.
  static constexpr int kFirstFrameWaitMs = 1000;
  virtual void whenFirstDrawn(std::function<void()> done) = 0;
  // Destroys the toolkit window; nothing works on it after.
  virtual void close() = 0;

  virtual WindowFrame frame() const = 0;
  // The work area (the monitor without panels and docks) of the monitor under the mouse
  // pointer; none when the window system does not tell where the pointer is.
  virtual std::optional<ScreenRect> pointerWorkArea() const = 0;
  // Restores a saved frame: its size always, its position where the window system allows.
  virtual void setFrame(const WindowFrame& frame) = 0;
  virtual void setMinimumSize(int width, int height) = 0;
  virtual void center() = 0;

  // The toolkit window (a GtkWindow*); null in doubles.
  virtual void* nativeHandle() = 0;
};

}  // namespace quillet::platform
