// An output-device source for tests: the test sets the default output and announces it.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "quillet/platform/output_devices.h"

namespace quillet::platform::testing {

class FakeOutputDevices final : public OutputDevices {
 public:
  std::optional<OutputDevice> current() const override {
    std::lock_guard lock(mu_);
    return device_;
  }
  void watch(Executor& main, std::function<void()> onChange) override {
    std::lock_guard lock(mu_);
    main_ = &main;
    onChange_ = std::move(onChange);
  }
  // Stores a new description and, when someone watches, posts the change to their loop.
  void set(std::optional<OutputDevice> device) {
    std::lock_guard lock(mu_);
    device_ = std::move(device);
    if (main_ && onChange_) main_->post(onChange_);
  }
  int watchers() const {
    std::lock_guard lock(mu_);
    return onChange_ ? 1 : 0;
  }

 private:
  mutable std::mutex mu_;
  std::optional<OutputDevice> device_;
  Executor* main_ = nullptr;
  std::function<void()> onChange_;
};

}  // namespace quillet::platform::testing
