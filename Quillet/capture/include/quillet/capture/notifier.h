// The application's desktop notifications: offers to capture a meeting, notifications the
// page asks for, and the notice after an update; their clicks come back as requests.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/audiokit/meeting_apps.h"
#include "quillet/base/preferences.h"
#include "quillet/platform/notifications.h"
#include "quillet/route.h"

namespace quillet {

// Main thread only; every callback runs there.
class Notifier {
 public:
  // Desktop notification servers ask for no permission: a server that answers counts as
  // authorized, one that does not as denied.
  enum class Authorization { denied, authorized };

  static constexpr size_t maxTitle = 120;  // characters of a page notification's title
  static constexpr size_t maxBody = 400;   // and of its body
  static constexpr size_t maxRoutes = 100;  // page notifications whose click data is kept

  Notifier(platform::Notifications& center, Preferences& preferences);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // A meeting offer was clicked.
  std::function<void(const audiokit::MeetingApp&)> onCapture;
  // Another notification was clicked: open the window, at the route when there is one.
  std::function<void(const std::optional<Route>&)> onOpen;
  // Where diagnostics go; audiokit::log unless replaced.
  std::function<void(std::string_view)> log;

  // Offers to capture the meeting of `app`; a second offer for the same application
  // replaces the first.
  void meetingDetected(const audiokit::MeetingApp& app);
  // Tells that the application now runs `version`; replaces an earlier such notice.
  void updated(const std::string& version);
  // A notification the page asks for: `kind` "error" keeps the server's sound. The title
  // and body are cut to 120 and 400 characters.
  void notify(const std::string& kind, const std::string& title, const std::string& body,
              const std::optional<Route>& route);

  // Asks whether notifications can be shown and remembers the answer; `done` gets it. A
  // server that does not answer is logged as "Notifications unavailable: " and the reason.
  void requestAuthorization(std::function<void(bool)> done);
  // The same question, without remembering the answer.
  void authorizationStatus(std::function<void(Authorization)> done);
  // There is no common settings page for notifications on the desktop: nothing to open.
  void openSettings() {}

  // The last answer of requestAuthorization in this run; none before the first.
  std::optional<bool> authorized() const { return authorized_; }

 private:
  void post(const std::string& key, platform::Notification notification, std::function<void()> remember);
  void clicked(const std::string& key);

  platform::Notifications& center_;
  Preferences& preferences_;
  std::optional<bool> authorized_;
  std::map<std::string, audiokit::MeetingApp> offers_;  // by notification key
  std::map<std::string, std::optional<Route>> routes_;  // by notification key
  std::deque<std::string> routeOrder_;                  // keys of routes_, oldest first
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // held weakly by answers still to come
};

}  // namespace quillet
