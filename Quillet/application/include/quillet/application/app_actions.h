// What the tray item, the recording pill and the notifications ask of the application: the
// application controller implements it and DesktopServices acts on it, so neither needs the
// other's header. Main thread only.
#pragma once

#include <cstdint>

namespace quillet {

class MainWindowController;
struct RecordingState;

class AppActions {
 public:
  virtual ~AppActions() = default;

  // The primary window is in front and in use.
  virtual bool isShown() const = 0;
  // The capture's state, as the page dispatch keeps it.
  virtual const RecordingState& recording() const = 0;
  virtual MainWindowController* primaryWindow() const = 0;
  // The window whose page owns the capture; none while nothing captures.
  virtual MainWindowController* recordingWindow() const = 0;

  // Brings the hidden primary window back with the animation, for a user action at
  // `event_time` (0: none).
  virtual void summonMainWindow(uint32_t event_time) = 0;
  // Brings the primary window forward without the animation.
  virtual void showMainWindow() = 0;
  virtual void toggleMainWindow(uint32_t event_time) = 0;
  virtual void requestQuit() = 0;
  virtual void updateActivationPolicy() = 0;
};

}  // namespace quillet
