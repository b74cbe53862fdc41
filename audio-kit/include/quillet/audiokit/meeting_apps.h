// Known meeting applications, and when to announce one that has started a call.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillet::audiokit {

struct MeetingApp {
  MeetingApp(std::string key, std::string name, std::string bundleId)
      : key(std::move(key)), name(std::move(name)), bundleId(std::move(bundleId)) {}

  std::string key;       // "zoom", "teams", "browser", ...
  std::string name;      // display name
  std::string bundleId;  // the identifier of the table row that matched

  bool operator==(const MeetingApp&) const = default;
};

class KnownMeetingApps {
 public:
  // The first table row whose identifier equals `bundleId`, or (where the row allows it)
  // is followed in `bundleId` by "." and more. Case-sensitive.
  static std::optional<MeetingApp> match(const std::string& bundleId);

  // The host itself, its sub-identifiers and the web engine's processes.
  static bool isIgnored(const std::string& bundleId, const std::string& ownBundleId);

  // The meeting applications among `inputBundleIds`, one per table row, keyed (and so
  // ordered) by the row's identifier.
  static std::map<std::string, MeetingApp> select(const std::vector<std::string>& inputBundleIds,
                                                  const std::string& ownBundleId);
};

// Decides, from repeated polls of who uses the microphone, which meeting applications have
// just started a call. No clock of its own: the owner passes the time (seconds on one
// monotonic clock). Not thread-safe: one owner, one thread.
class MeetingDetectorLogic {
 public:
  MeetingDetectorLogic(std::string ownBundleId, double debounce, double cooldown)
      : debounce(debounce), cooldown(cooldown), ownBundleId(std::move(ownBundleId)) {}

  // Returns the applications to announce now, in ascending identifier order.
  std::vector<MeetingApp> update(const std::vector<std::string>& inputBundleIds, double now,
                                 const std::set<std::string>& suppressed, bool capturing);
  void reset() { tracks_.clear(); }

  double debounce;        // seconds an application's input must run before it is announced
  double cooldown;        // seconds an application may be absent before its presence ends
  std::string ownBundleId;

 private:
  struct Track {
    double since;
    double lastSeen;
    bool asked;
  };
  std::map<std::string, Track> tracks_;
};

}  // namespace quillet::audiokit
