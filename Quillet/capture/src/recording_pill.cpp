/*
 * Turns recording reports into what a small floating window shows and where it stands, and turns
 * clicks on it into commands. update() stores each report with its arrival time, renders it,
 * places the window if it is hidden and starts a ticker. Between reports the ticker refreshes just
 * the time, worked out from the stored report and the monotonic clock. look(), timeText(),
 * barFraction() and placement() depend on their arguments alone, so they can be tested without a
 * window.
 */
#include "quillet/capture/recording_pill.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace quillet {
namespace {

using namespace std::chrono_literals;
using Phase = RecordingState::Phase;

// Two ticks a second keep the whole-second display from lagging a change by much more than half a
// second.
constexpr platform::Duration tickInterval = 500ms;
constexpr platform::Duration tickTolerance = 50ms;

std::string meterLabel(const std::string& stream) {
  if (stream == "them") return "Others";
  if (stream == "me") return "You";
  return "Mic";
}

// The whole pill must fit, not just its origin; touching an edge still counts as inside.
bool holds(const PillRect& area, Point origin) {
  return origin.x >= area.x && origin.y >= area.y && origin.x + RecordingPill::width <= area.x + area.width &&
         origin.y + RecordingPill::height <= area.y + area.height;
}

}  // namespace

RecordingPill::RecordingPill(platform::MainLoop& main, RecordingPillView& view, Preferences& preferences)
    : main_(main), view_(view), preferences_(preferences) {
  // Each handler looks up its callback at click time, so onCommand and onShowApp may be set after
  // construction or stay empty.
  view_.setHandlers({
      .open = [this] { if (onCommand) onCommand("meeting.open"); },
      .pause = [this] { if (onCommand) onCommand("meeting.pause"); },  // the page decides
      .stop = [this] { if (onCommand) onCommand("meeting.stop"); },
      .action = [this] { if (state_.action && onCommand) onCommand(state_.action->id); },
      .mascot = [this] { if (onShowApp) onShowApp(); },
      .moved = [this](Point origin) { moved(origin); },
  });
}

// The view is only referenced and may live on, so the handlers that capture this are taken back.
RecordingPill::~RecordingPill() {
  ticker_.cancel();
  view_.setHandlers({});
}

void RecordingPill::update(const RecordingState& state) {
  state_ = state;
  // The report's own time stamp is wall time, which a clock change can move: the time
  // shown counts from when the report reached us, on the monotonic clock.
  reportedAt_ = main_.clock().uptime();
  if (state_.phase == Phase::idle) {
    ticker_.cancel();
    ticker_ = {};
    view_.hide();
    return;
  }
  view_.render(look(state_, sinceReport()));
  // Only a hidden pill is placed; one already on screen keeps its position through later reports.
  if (!view_.visible()) {
    const auto monitors = view_.monitors();
    const auto origin = placement(preferences_.recordingPillOrigin(), monitors);
    if (!origin) {
      // No monitor to show it on: stay hidden and try again at the next report.
      ticker_.cancel();
      ticker_ = {};
      return;
    }
    view_.show(view_.placesItself() ? std::nullopt : origin);
  }
  // A running ticker is kept, so frequent reports do not keep pushing the next tick back.
  if (!ticker_) ticker_ = main_.repeat(tickInterval, tickTolerance, [this] { tick(); });
}

double RecordingPill::sinceReport() const {
  return std::chrono::duration<double>(main_.clock().uptime() - reportedAt_).count();
}

void RecordingPill::tick() { view_.setTime(look(state_, sinceReport()).time); }

void RecordingPill::moved(Point origin) {
  if (view_.placesItself()) return;
  preferences_.d().set(pref::recordingPillOrigin, pointText(origin));
}

PillLook RecordingPill::look(const RecordingState& state, double secondsSinceReport) {
  PillLook look;
  const bool stopping = state.phase == Phase::stopping;
  look.pauseShown = state.phase != Phase::starting && !stopping;
  look.stopShown = !stopping;
  look.openShown = !stopping;
  // An offered action takes the room of Open and Pause, while Stop stays. During stopping it is
  // ignored.
  if (!stopping && state.action) {
    look.actionTitle = state.action->title;
    look.openShown = false;
    look.pauseShown = false;
  }
  look.paused = state.paused;
  look.resume = state.paused;
  look.pauseTitle = state.paused ? "Resume" : "Pause";
  if (stopping) {
    look.line = state.status.value_or("Finishing transcript…");
  } else if (state.paused) {
    look.line = "Paused";
  } else if (state.lastLine) {
    look.line = *state.lastLine;
  } else {
    look.line = state.phase == Phase::starting ? "Starting…" : "Listening…";
  }
  // Streams of other names have no meter.
  for (const char* stream : {"room", "me", "them"}) {
    if (auto it = state.levels.find(stream); it != state.levels.end()) {
      look.meters.push_back({meterLabel(stream), barFraction(it->second)});
    }
  }
  double seconds = state.elapsed;
  // Time since the report counts only while recording runs: 59 s reported and 1.5 s passed give
  // 60.5, shown as "1:00".
  if (state.phase == Phase::recording && !state.paused) seconds += secondsSinceReport;
  look.time = timeText(seconds);
  return look;
}

std::string RecordingPill::timeText(double seconds) {
  // Whole seconds must fit a signed 64-bit count; 2^63 itself does not.
  if (!std::isfinite(seconds) || seconds < 0 || seconds >= 9223372036854775808.0) return "0:00";
  const auto whole = static_cast<int64_t>(seconds);
  char text[64];
  if (whole < 3600) {
    std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64, whole / 60, whole % 60);
  } else {
    // For 3723 s: 3723 / 3600 = 1, 62 % 60 = 2 and 3723 % 60 = 3, hence "1:02:03".
    std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64 ":%02" PRId64, whole / 3600, whole / 60 % 60,
                  whole % 60);
  }
  return text;
}

double RecordingPill::barFraction(double level) {
  if (!(level > 0)) return 0;  // negative, zero or not a number
  // The root lifts quiet levels: 1/48 gives sqrt(0.25) = 0.5, and the bar is full from 1/12
  // upwards.
  return std::min(std::sqrt(level * 12), 1.0);
}

std::optional<Point> RecordingPill::placement(std::optional<Point> saved, const std::vector<PillMonitor>& monitors) {
  if (monitors.empty()) return std::nullopt;
  if (saved) {
    for (const PillMonitor& m : monitors) {
      if (holds(m.workArea, *saved)) return saved;
    }
  }
  const PillMonitor* main = &monitors.front();
  for (const PillMonitor& m : monitors) {
    if (m.primary) {
      main = &m;
      break;
    }
  }
  const PillRect& area = main->workArea;
  return Point{area.x + area.width / 2 - width / 2, area.y + area.height - bottomGap - height};
}

}  // namespace quillet
