// A hot-key binder for tests: remembers what is bound and presses keys on request.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "quillet/platform/global_hot_key.h"

namespace quillet::platform::testing {

class FakeHotKeyBinder final : public HotKeyBinder {
 public:
  Status bind(const std::string& accelerator, Press press) override;
  void unbind(const std::string& accelerator) override;

  // Presses `accelerator` as the window system would; false when nothing is bound to it.
  bool press(const std::string& accelerator, uint32_t eventTime = 0);

  std::set<std::string> taken;     // accelerators another application holds
  std::vector<std::string> calls;  // "bind <accel>" and "unbind <accel>", in order
  std::map<std::string, Press> bound;
};

}  // namespace quillet::platform::testing
