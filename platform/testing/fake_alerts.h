// Alerts for tests: records every alert with its parent, and lets the test press a button.
#pragma once

#include <deque>
#include <functional>

#include "quillet/platform/alerts.h"

namespace quillet::platform::testing {

class FakeAlerts final : public Alerts {
 public:
  struct Shown {
    Alert alert;
    void* parent = nullptr;
    std::function<void(size_t)> done;
  };

  void show(const Alert& alert, void* parent, std::function<void(size_t)> done) override {
    shown.push_back(Shown{alert, parent, std::move(done)});
  }

  // Ends the oldest open alert with `button`; false when none is open.
  bool press(size_t button) {
    if (shown.empty()) return false;
    Shown alert = std::move(shown.front());
    shown.pop_front();
    if (alert.done) alert.done(button);
    return true;
  }

  std::deque<Shown> shown;  // open alerts, oldest first
};

}  // namespace quillet::platform::testing
