// A tray host for tests: plays the StatusNotifierWatcher on a bus connection of its own, reads
// a tray item's properties and its dbusmenu, and clicks menu entries as a panel would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/main_context_spin.h"  // spinUntil

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace quillet::platform::testing {

// Runs the default main context for 150 ms, so that queued D-Bus traffic is delivered.
void settle();
// A new connection to the session bus, apart from the process's shared one; null (with the
// reason in `error`) when there is no session bus.
GDBusConnection* openSessionBusConnection(std::string* error = nullptr);

class FakeTray {
 public:
  FakeTray();  // throws std::runtime_error without a session bus
  ~FakeTray();
  FakeTray(const FakeTray&) = delete;
  FakeTray& operator=(const FakeTray&) = delete;

  // Exports the watcher and takes its well-known name, org.kde.StatusNotifierWatcher.
  void start();

  // A string or object-path property of the item; "<error>" when it cannot be read (the
  // reason in lastError).
  std::string property(const char* name);

  struct MenuEntry {
    int32_t id;
    std::string label;  // "---" for a separator
    bool enabled;
  };
  // The visible top-level entries of the item's dbusmenu.
  std::vector<MenuEntry> menu();
  std::vector<std::string> labels();
  // Clicks the entry with that label, as a tray host does; false when there is none.
  bool click(const std::string& label);

  std::string itemSender;  // the bus name that registered an item
  std::string itemPath;    // the object path it registered
  std::string lastError;

 private:
  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* params);

  GDBusConnection* bus_ = nullptr;
  unsigned object_ = 0;
  unsigned owner_ = 0;
};

}  // namespace quillet::platform::testing
