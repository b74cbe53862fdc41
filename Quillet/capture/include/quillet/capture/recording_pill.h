// The floating pill that shows a running meeting capture outside the windows: the time,
// one level meter per stream, the last line or a status, and command buttons.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quillet/base/preferences.h"
#include "quillet/platform/main_loop.h"
#include "quillet/window/page_state.h"

namespace quillet {

// A rectangle on the screen, in the window system's root coordinates (y grows downward).
struct PillRect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct PillMonitor {
  PillRect workArea;  // the monitor without panels and docks
  bool primary = false;
};

// Everything the pill shows, for the view to draw.
struct PillLook {
  struct Meter {
    std::string label;   // "Mic", "You" or "Others"
    double fraction = 0;  // how much of the track the bar fills, 0 to 1
    friend bool operator==(const Meter&, const Meter&) = default;
  };

  bool paused = false;  // a grey dot instead of the red one
  std::string time = "0:00";
  std::string line;
  std::vector<Meter> meters;
  std::optional<std::string> actionTitle;  // the page's extra button, shown when set
  bool openShown = true;
  bool pauseShown = true;
  bool stopShown = true;
  bool resume = false;  // the pause button reads "Resume" with a play symbol
  std::string pauseTitle = "Pause";

  friend bool operator==(const PillLook&, const PillLook&) = default;
};

// What the pill needs of a window system. Main thread only.
class RecordingPillView {
 public:
  struct Handlers {
    std::function<void()> open, pause, stop, action, mascot;
    std::function<void(Point origin)> moved;  // a drag of the pill ended here (top-left)
  };

  virtual ~RecordingPillView() = default;

  // The model's answers to clicks and drags; set once, before anything is shown.
  virtual void setHandlers(Handlers handlers) = 0;
  // Draws `look`.
  virtual void render(const PillLook& look) = 0;
  // Draws a new time only.
  virtual void setTime(const std::string& time) = 0;
  // The monitors attached now, in the window system's order.
  virtual std::vector<PillMonitor> monitors() const = 0;
  // True where the compositor decides where windows go (Wayland): the pill is neither
  // moved nor is its place saved.
  virtual bool placesItself() const = 0;
  // Shows the pill above other windows without taking the focus, its top-left corner at
  // `origin` when one is given.
  virtual void show(std::optional<Point> origin) = 0;
  virtual void hide() = 0;
  virtual bool visible() const = 0;
};

// Follows the page's capture reports and turns clicks into commands for the page; decides
// nothing about the capture itself. Main thread only.
class RecordingPill {
 public:
  static constexpr double width = 704;
  static constexpr double height = 44;
  static constexpr double bottomGap = 24;  // above the bottom of the work area

  RecordingPill(platform::MainLoop& main, RecordingPillView& view, Preferences& preferences);
  ~RecordingPill();
  RecordingPill(const RecordingPill&) = delete;
  RecordingPill& operator=(const RecordingPill&) = delete;

  // "meeting.open", "meeting.pause", "meeting.stop" or the page action's id.
  std::function<void(const std::string& command)> onCommand;
  // The mascot was clicked.
  std::function<void()> onShowApp;

  // Stores the report, then shows, refreshes or hides the pill.
  void update(const RecordingState& state);
  const RecordingState& state() const { return state_; }

  // What the pill shows for the state and the seconds since its report.
  static PillLook look(const RecordingState& state, double secondsSinceReport);
  // "m:ss" under an hour, "h:mm:ss" from then on; "0:00" for a negative time and for one
  // that is not a number or too large to count in whole seconds.
  static std::string timeText(double seconds);
  // The share of the meter's track that a level fills: √(level × 12), within 0 to 1.
  static double barFraction(double level);
  // Where the pill goes: the saved origin when one monitor's work area holds the whole
  // pill there, else centred above the bottom of the primary monitor's work area (the
  // first monitor's when none is primary). None without monitors.
  static std::optional<Point> placement(std::optional<Point> saved, const std::vector<PillMonitor>& monitors);

 private:
  double sinceReport() const;
  void tick();
  void moved(Point origin);

  platform::MainLoop& main_;
  RecordingPillView& view_;
  Preferences& preferences_;
  RecordingState state_;
  platform::Duration reportedAt_{0};  // loop uptime at the last update
  platform::TimerHandle ticker_;
};

}  // namespace quillet
