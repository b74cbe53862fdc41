/*
 * Maps accelerators to callbacks, logs each bind and unbind call even when it has no effect, and
 * refuses a key that is in `taken` or already bound.
 */
#include "testing/fake_hot_key_binder.h"

namespace quillet::platform::testing {

Status FakeHotKeyBinder::bind(const std::string& accelerator, Press press) {
  calls.push_back("bind " + accelerator);
  if (taken.count(accelerator) != 0 || bound.count(accelerator) != 0) {
    return Status::failed(accelerator + " is taken by another application");
  }
  bound[accelerator] = std::move(press);
  return Status::success();
}

void FakeHotKeyBinder::unbind(const std::string& accelerator) {
  calls.push_back("unbind " + accelerator);
  bound.erase(accelerator);
}

bool FakeHotKeyBinder::press(const std::string& accelerator, uint32_t eventTime) {
  auto it = bound.find(accelerator);
  if (it == bound.end()) return false;
  // Copied because the callback may unbind its own key, which would destroy the stored function
  // while it runs.
  Press p = it->second;
  p(eventTime);
  return true;
}

}  // namespace quillet::platform::testing
