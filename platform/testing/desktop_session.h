// The desktop services that real backends need in tests, each started only when a test
// asks for it, each a process of its own that is stopped by its process id:
//
//   XvfbDisplay    a virtual X display; DISPLAY points at it while it runs
//   SessionBus     a private D-Bus session bus; DBUS_SESSION_BUS_ADDRESS points at it
//   GnomeKeyring   gnome-keyring's Secret Service on that bus, its login keyring unlocked
//                  with a test password, under a temporary HOME
//
// and FakeNotificationServer (fake_notification_server.h), which runs inside the test
// process. DesktopSession starts any of them on request and stops them in reverse order.
//
// The bus serves no activatable services: nothing starts behind the test's back, so a
// missing service is simply absent. GLib keeps one session-bus connection per process for
// good, and GTK ends the process when its display goes away, so a process has one bus
// (SessionBus::shared()) and one display (XvfbDisplay::shared()): every DesktopSession uses
// them and they stop when the process exits. The keyring and the notification server belong
// to the DesktopSession that started them. Every process started here gets SIGTERM should
// the test process die first.
//
//   class TrayTest : public ::testing::Test {
//    protected:
//     void SetUp() override {
//       ASSERT_NE(session_.display(), nullptr) << session_.error();  // before gtk_init
//       ASSERT_NE(session_.notifications(), nullptr) << session_.error();
//     }
//     DesktopSession session_;
//   };
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace quillet::platform::testing {

class FakeNotificationServer;

class XvfbDisplay {
 public:
  XvfbDisplay() = default;
  ~XvfbDisplay() { stop(); }
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  // The process's display, started on the first call and stopped when the process exits;
  // null, with `error` set, when it cannot start.
  static XvfbDisplay* shared(std::string* error);

  // Starts Xvfb on a free display number and sets DISPLAY. False, with error(), when it cannot.
  bool start();
  // Stops Xvfb and puts DISPLAY back.
  void stop();

  pid_t pid() const { return pid_; }
  const std::string& display() const { return display_; }  // ":N"
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  std::string display_, error_, previous_;
  bool hadPrevious_ = false;
};

class SessionBus {
 public:
  SessionBus() = default;
  ~SessionBus() { stop(); }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // The process's bus, started on the first call and stopped when the process exits; null,
  // with `error` set, when it cannot start.
  static SessionBus* shared(std::string* error);

  // Starts dbus-daemon with a session configuration of its own in a temporary folder, sets
  // DBUS_SESSION_BUS_ADDRESS and makes GLib's session-bus connection of this process, which
  // outlives the bus without ending the process. False, with error(), when it cannot.
  bool start();
  // Stops the daemon, removes its folder and puts DBUS_SESSION_BUS_ADDRESS back.
  void stop();

  pid_t pid() const { return pid_; }
  const std::string& address() const { return address_; }
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  std::string folder_, address_, error_, previous_;
  bool hadPrevious_ = false;
  void* connection_ = nullptr;  // this process's GLib session-bus connection (GDBusConnection)
};

class GnomeKeyring {
 public:
  static constexpr const char* kPassword = "quillet test keyring";

  GnomeKeyring() = default;
  ~GnomeKeyring() { stop(); }
  GnomeKeyring(const GnomeKeyring&) = delete;
  GnomeKeyring& operator=(const GnomeKeyring&) = delete;

  // Starts gnome-keyring-daemon's secrets component on the bus at `bus_address` with a new
  // temporary HOME, unlocks (creating) its login keyring with kPassword and waits until the
  // Secret Service answers with an unlocked default collection.
  bool start(const std::string& bus_address);
  void stop();

  // Locks every collection through the Secret Service's Lock method. True when done.
  bool lock();

  pid_t pid() const { return pid_; }
  const std::string& home() const { return home_; }
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  std::string folder_, home_, busAddress_, error_;
};

class DesktopSession {
 public:
  DesktopSession();
  ~DesktopSession();  // stops its keyring and notification server
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // Each starts its part once (later calls answer the running one); null with error() set
  // when it cannot. display() and bus() are the process's own (XvfbDisplay::shared(),
  // SessionBus::shared()); the keyring and the notification server start the bus first.
  XvfbDisplay* display();
  SessionBus* bus();
  GnomeKeyring* keyring();
  FakeNotificationServer* notifications();

  const std::string& error() const { return error_; }

 private:
  std::unique_ptr<GnomeKeyring> keyring_;
  std::unique_ptr<FakeNotificationServer> notifications_;
  std::string error_;
};

}  // namespace quillet::platform::testing
