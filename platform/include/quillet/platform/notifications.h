// The desktop's notifications: post one, replace it, hear its clicks.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillet/platform/status.h"

namespace quillet::platform {

struct Notification {
  struct Action {
    std::string key;    // "default" is a click on the notification itself
    std::string label;  // shown on the button of any other action
  };

  std::string summary;  // plain text
  std::string body;     // plain text
  std::vector<Action> actions;
  bool sound = false;  // the server's usual sound; false asks for none
};

// Main thread only: every call is made there, and every callback comes on the thread's
// main context (the main loop). No call waits for another process.
class Notifications {
 public:
  virtual ~Notifications() = default;

  // Shows `notification` under `key`. A later post under the same key replaces the one
  // shown, as long as the server still knows it. A post the server refuses is dropped.
  virtual void post(const std::string& key, const Notification& notification) = 0;

  // Asks whether a notification server answers: `done` gets OK, or why it does not.
  virtual void probe(std::function<void(Status)> done) = 0;

  // An action of the notification posted under `key` was invoked. Closing a notification
  // invokes nothing.
  std::function<void(const std::string& key, const std::string& action)> onAction;
};

// org.freedesktop.Notifications over asynchronous D-Bus calls. `appName` is the
// application name sent with each notification. `busAddress` empty: the session bus;
// otherwise a private connection to that bus (tests run their own).
std::unique_ptr<Notifications> makeDbusNotifications(std::string appName, std::string busAddress = {});

}  // namespace quillet::platform
