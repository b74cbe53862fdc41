// One keyboard combination that works system-wide, whichever application is in front.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/platform/executor.h"
#include "quillet/platform/status.h"

namespace quillet::platform {

// A key name (one of the 68 that keySym knows) and the modifiers held with it. The names of
// the modifiers are the application's; on the keyboard "command" is Control, "option" is
// Alt, "control" is Super and "shift" is Shift.
struct HotKeyCombination {
  std::string key;
  bool command = false;
  bool option = false;
  bool control = false;
  bool shift = false;
};

// Grabs accelerators ("<Control><Shift>space") from the window system. Called on the main
// thread; `press` runs inside the window system's event handling with the X server time of
// the key press.
class HotKeyBinder {
 public:
  using Press = std::function<void(uint32_t eventTime)>;
  virtual ~HotKeyBinder() = default;
  // Fails, with the reason, when the combination cannot be grabbed.
  virtual Status bind(const std::string& accelerator, Press press) = 0;
  virtual void unbind(const std::string& accelerator) = 0;
};

// The X11 binder of this process (keybinder-3.0). GTK must be initialised before its first
// use. Refuses every combination when the display is not X11 (a Wayland session).
HotKeyBinder& keybinderHotKeys();

// The handlers of every GlobalHotKey of one process, by registration id, and the id counter
// (starting at 1, one id per registration that reaches the binder).
class HotKeyRegistry {
 public:
  static HotKeyRegistry& shared();  // main thread only
  uint32_t takeId() { return next_++; }
  std::map<uint32_t, std::function<void(uint32_t)>> handlers;

 private:
  uint32_t next_ = 1;
};

class GlobalHotKey {
 public:
  // Gets the X server time of the press; a window shown in answer should be presented with
  // it, so that the window manager gives it the focus.
  using Handler = std::function<void(uint32_t eventTime)>;

  GlobalHotKey(Executor& mainLoop, HotKeyBinder& binder, HotKeyRegistry& registry = HotKeyRegistry::shared());
  // Gives up the registration, so that no press reaches a handler whose owner is gone.
  ~GlobalHotKey();
  GlobalHotKey(const GlobalHotKey&) = delete;
  GlobalHotKey& operator=(const GlobalHotKey&) = delete;

  // Replaces any earlier registration of this instance (a failed one leaves none). Fails
  // without asking the binder when no command, option or control modifier is held or the key
  // has no key symbol. A press runs `handler` in a later turn of `mainLoop`. Main thread.
  Status registerCombination(const HotKeyCombination& combination, Handler handler);
  void unregister();

  bool isRegistered() const { return accelerator_.has_value(); }
  // The id of the current or last registration; 0 before the first.
  uint32_t id() const { return id_; }

  // The X key symbol name of a key name ("return" is "Return", "delete" "BackSpace", "`"
  // "grave", "f5" "F5"), or none for a key that cannot be a global shortcut.
  static std::optional<std::string> keySym(std::string_view keyName);
  // The accelerator text of a combination with a known key ("<Control><Shift>space").
  static std::optional<std::string> accelerator(const HotKeyCombination& combination);

 private:
  Executor& loop_;
  HotKeyBinder& binder_;
  HotKeyRegistry& registry_;
  std::optional<std::string> accelerator_;
  uint32_t id_ = 0;
};

}  // namespace quillet::platform
