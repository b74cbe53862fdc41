// A double of the recording pill's view: records what it was asked to draw and show, on one
// 1920 x 1050 primary monitor.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quillet/capture/recording_pill.h"

namespace quillet::testing {

class FakePillView final : public RecordingPillView {
 public:
  Handlers handlers;
  std::optional<PillLook> look;
  std::vector<std::string> times;  // every time drawn, by render or setTime
  std::vector<PillMonitor> screens{{{0, 0, 1920, 1050}, true}};
  bool compositorPlaces = false;
  bool shown = false;
  std::vector<std::optional<Point>> showings;

  void setHandlers(Handlers h) override { handlers = std::move(h); }
  void render(const PillLook& l) override {
    look = l;
    times.push_back(l.time);
  }
  void setTime(const std::string& time) override { times.push_back(time); }
  std::vector<PillMonitor> monitors() const override { return screens; }
  bool placesItself() const override { return compositorPlaces; }
  void show(std::optional<Point> origin) override {
    shown = true;
    showings.push_back(origin);
  }
  void hide() override { shown = false; }
  bool visible() const override { return shown; }
};

}  // namespace quillet::testing
