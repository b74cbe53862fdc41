/*
 * Turns meeting offers, update notices and page messages into desktop notifications and leads
 * their clicks back to onCapture or onOpen. The three kinds share post(), which checks the
 * preference and then either shows the notification at once or first probes the notification
 * center. Click data is stored under the notification's key just before posting, and clicked()
 * chooses the handler by the key's prefix. Probe callbacks hold alive_ weakly, so an answer that
 * comes after destruction touches no member.
 */
#include "quillet/capture/notifier.h"

#include <cstdio>
#include <random>

#include "quillet/audiokit/log.h"
#include "quillet/graphemes.h"

namespace quillet {
namespace {

constexpr const char* meetingPrefix = "meeting.";
constexpr const char* pagePrefix = "page.";
constexpr const char* updateKey = "update.done";

bool startsWith(const std::string& text, std::string_view prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// A random (version 4) UUID in lower case.
std::string randomUuid() {
  static std::mt19937_64 engine{std::random_device{}()};
  // Bits 12 to 15 become the version digit 4: a low group of 0xabcd turns into 0x4bcd.
  const uint64_t hi = (engine() & ~0xf000ull) | 0x4000ull;
  // The top two bits become 10, the variant, so the fourth group starts with 8, 9, a or b.
  const uint64_t lo = (engine() & ~(0xc000ull << 48)) | (0x8000ull << 48);
  // 32 hex digits, 4 hyphens and the terminating zero.
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", unsigned(hi >> 32), unsigned(hi >> 16 & 0xffff),
                unsigned(hi & 0xffff), unsigned(lo >> 48), static_cast<unsigned long long>(lo & 0xffffffffffffull));
  return text;
}

const platform::Notification::Action clickAction{"default", ""};

}  // namespace

Notifier::Notifier(platform::Notifications& center, Preferences& preferences)
    : log(&audiokit::log), center_(center), preferences_(preferences) {
  // Every invoked action counts as a click; closing a notification invokes none.
  center_.onAction = [this](const std::string& key, const std::string&) { clicked(key); };
}

// The center is only borrowed and can outlive the notifier; its handler captures this and must not
// stay behind.
Notifier::~Notifier() { center_.onAction = nullptr; }

void Notifier::meetingDetected(const audiokit::MeetingApp& app) {
  platform::Notification n;
  n.summary = app.key == "browser" ? "A meeting in " + app.name + "?" : app.name + " is using the microphone";
  n.body = "Click to capture it in Quillet: a live transcript in today's note.";
  n.actions = {clickAction};
  const std::string key = meetingPrefix + app.bundleId;
  post(key, std::move(n), [this, key, app] { offers_.insert_or_assign(key, app); });
}

void Notifier::updated(const std::string& version) {
  platform::Notification n;
  n.summary = "Quillet updated to " + version;
  n.body = "The new version is running.";
  n.actions = {clickAction, {"open", "Open"}};
  post(updateKey, std::move(n), {});
}

void Notifier::notify(const std::string& kind, const std::string& title, const std::string& body,
                      const std::optional<Route>& route) {
  platform::Notification n;
  n.summary = std::string(grapheme_prefix(title, maxTitle));
  n.body = std::string(grapheme_prefix(body, maxBody));
  n.actions = {clickAction, {"open", "Open"}};
  n.sound = kind == "error";
  // A fresh key each time keeps page notifications from replacing one another, unlike offers,
  // whose key repeats per application.
  const std::string key = pagePrefix + randomUuid();
  post(key, std::move(n), [this, key, route] {
    routes_[key] = route;
    routeOrder_.push_back(key);
    // A burst of page notifications keeps only the latest ones' click data; a click on an
    // older one still opens the window, without a route.
    while (routeOrder_.size() > maxRoutes) {
      routes_.erase(routeOrder_.front());
      routeOrder_.pop_front();
    }
  });
}

void Notifier::post(const std::string& key, platform::Notification notification, std::function<void()> remember) {
  // An unset preference counts as on. When off, nothing is probed or remembered, while click data
  // stored earlier stays usable.
  if (!preferences_.d().boolValue(pref::notifications).value_or(true)) return;
  // Remembering comes before posting, so the data is in place by the time a click can arrive.
  auto show = [this, key, notification = std::move(notification), remember = std::move(remember)] {
    if (remember) remember();
    center_.post(key, notification);
  };
  // Both "not asked yet" and "refused" fail this test and lead to a probe.
  if (authorized_ == true) {
    show();
    return;
  }
  // Asked again at every post until the answer is yes.
  requestAuthorization([weak = std::weak_ptr<int>(alive_), show = std::move(show)](bool granted) {
    if (granted && !weak.expired()) show();
  });
}

void Notifier::requestAuthorization(std::function<void(bool)> done) {
  center_.probe([this, weak = std::weak_ptr<int>(alive_), done = std::move(done)](platform::Status status) {
    if (weak.expired()) return;
    authorized_ = status.ok();
    if (!status.ok() && log) log("Notifications unavailable: " + status.message());
    if (done) done(status.ok());
  });
}

// Leaves authorized_ alone, so a failed check here does not send later posts back to probing.
void Notifier::authorizationStatus(std::function<void(Authorization)> done) {
  center_.probe([weak = std::weak_ptr<int>(alive_), done = std::move(done)](platform::Status status) {
    if (!weak.expired() && done) done(status.ok() ? Authorization::authorized : Authorization::denied);
  });
}

void Notifier::clicked(const std::string& key) {
  if (startsWith(key, meetingPrefix)) {
    auto it = offers_.find(key);
    // The handler gets a copy, which stays valid if it causes a new offer that overwrites this
    // entry.
    if (it != offers_.end() && onCapture) onCapture(audiokit::MeetingApp(it->second));
    return;
  }
  // Page and update keys both end here; a key without stored data opens with no route.
  std::optional<Route> route;
  if (auto it = routes_.find(key); it != routes_.end()) route = it->second;
  if (onOpen) onOpen(route);
}

}  // namespace quillet
