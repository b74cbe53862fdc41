// A fake org.freedesktop.Notifications server inside the test process: it owns the name on
// a bus through a connection of its own, served by a thread of its own, records every call
// and sends the server's signals when the test says so.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quillet::platform::testing {

// One Notify call as received.
struct ReceivedNotification {
  uint32_t id = 0;  // the id the server answered
  std::string appName;
  uint32_t replacesId = 0;
  std::string appIcon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;          // key, label, key, label, ...
  std::map<std::string, std::string> hints;  // name to the value in GVariant text form, e.g. "'meeting'", "uint32 1"
  int32_t expireTimeout = -1;
};

class FakeNotificationServer {
 public:
  static constexpr const char* kName = "org.freedesktop.Notifications";
  static constexpr const char* kPath = "/org/freedesktop/Notifications";

  FakeNotificationServer();
  ~FakeNotificationServer();  // stop()
  FakeNotificationServer(const FakeNotificationServer&) = delete;
  FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

  // Connects to the bus at `bus_address` and owns kName. False, with error(), when it cannot.
  bool start(const std::string& bus_address);
  // Gives up the name, closes the connection and joins the thread.
  void stop();
  const std::string& error() const;

  // Notify answers a new id from 1 up, or `replaces_id` when that is not 0.
  std::vector<ReceivedNotification> notifications() const;
  std::vector<uint32_t> closeRequests() const;  // ids of CloseNotification calls
  size_t serverInformationRequests() const;     // GetServerInformation calls

  // Waits until at least `count` Notify (or CloseNotification) calls have arrived; false
  // when `timeout` passes first.
  bool waitForNotifications(size_t count, std::chrono::milliseconds timeout) const;
  bool waitForCloseRequests(size_t count, std::chrono::milliseconds timeout) const;

  // Sends ActionInvoked(id, action_key), as when the user picks an action ("default" for a
  // click on the notification itself).
  void invokeAction(uint32_t id, const std::string& action_key);
  // Sends NotificationClosed(id, reason): 1 expired, 2 dismissed by the user, 3 closed by a
  // CloseNotification call, 4 other.
  void closeNotification(uint32_t id, uint32_t reason);

  // What GetCapabilities answers; "actions" and "body" unless set.
  void setCapabilities(std::vector<std::string> capabilities);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillet::platform::testing
