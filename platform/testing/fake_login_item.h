// A login item for tests: an enabled flag, a scripted failure and a record of the calls.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "quillet/platform/login_item.h"

namespace quillet::platform::testing {

class FakeLoginItem final : public LoginItem {
 public:
  LoginItemStatus status() const override { return enabled ? LoginItemStatus::enabled : LoginItemStatus::notRegistered; }
  Status registerItem() override {
    calls.push_back("register");
    if (beforeRegister) beforeRegister();
    if (!failure.empty()) return Status::failed(failure);
    enabled = true;
    return Status::success();
  }
  Status unregisterItem() override {
    calls.push_back("unregister");
    enabled = false;
    return Status::success();
  }

  bool enabled = false;
  std::string failure;                   // registerItem fails with this message when set
  std::function<void()> beforeRegister;  // lets a test look at the world as registering starts
  std::vector<std::string> calls;
};

}  // namespace quillet::platform::testing
