#include <keybinder.h>

#include <memory>

#include "quillet/platform/global_hot_key.h"

namespace quillet::platform {
namespace {

class KeybinderHotKeys final : public HotKeyBinder {
 public:
  Status bind(const std::string& accelerator, Press press) override {
    if (!initialised_) {
      keybinder_init();  // needs GTK's display, so not before the first registration
      initialised_ = true;
    }
    if (!keybinder_supported()) {
      return Status::failed("Global shortcuts need an X11 session; this one runs on Wayland");
    }
    auto* held = new Press(std::move(press));
    const gboolean ok = keybinder_bind_full(
        accelerator.c_str(),
        [](const char*, void* data) { (*static_cast<Press*>(data))(keybinder_get_current_event_time()); }, held,
        [](void* data) { delete static_cast<Press*>(data); });
    if (!ok) {
      // keybinder_bind_full frees nothing when it fails.
      delete held;
      return Status::failed(accelerator + " is taken by another application");
    }
    return Status::success();
  }

  void unbind(const std::string& accelerator) override { keybinder_unbind_all(accelerator.c_str()); }

 private:
  bool initialised_ = false;
};

}  // namespace

HotKeyBinder& keybinderHotKeys() {
  static auto* binder = new KeybinderHotKeys;  // keybinder's own state lives for the process
  return *binder;
}

}  // namespace quillet::platform
