/*
 * Recognizes meeting apps among bundle identifiers and decides when to announce one.
 * KnownMeetingApps::select drops ignored identifiers and merges the rest by table row;
 * MeetingDetectorLogic::update runs that on each poll and keeps one track per row in tracks_
 * between polls. A track is announced at most once per presence, after the debounce, and a gap
 * longer than the cooldown starts a new presence. The caller supplies the time, in the same unit
 * as debounce and cooldown.
 */
#include "quillet/audiokit/meeting_apps.h"

namespace quillet::audiokit {
namespace {

// Rows may share a key, as the browsers do, so bundleId is what tells them apart.
struct Row {
  const char* bundleId;
  bool subIdentifiers;
  const char* key;
  const char* name;
};

// The first matching row wins. At present no identifier here is a sub-identifier of another, so
// order has no effect; a more specific row added later must come before the general one.
constexpr Row kTable[] = {
    {"us.zoom.xos", true, "zoom", "Zoom"},
    {"com.microsoft.teams", true, "teams", "Microsoft Teams"},
    {"com.microsoft.teams2", true, "teams", "Microsoft Teams"},
    {"com.cisco.webexmeetingsapp", true, "webex", "Webex"},
    {"com.webex.meetingmanager", true, "webex", "Webex"},
    {"Cisco-Systems.Spark", true, "webex", "Webex"},
    {"com.tinyspeck.slackmacgap", true, "slack", "Slack"},
    {"com.apple.FaceTime", false, "facetime", "FaceTime"},
    {"com.hnc.Discord", true, "discord", "Discord"},
    {"com.google.Chrome", true, "browser", "Google Chrome"},
    {"com.microsoft.edgemac", true, "browser", "Microsoft Edge"},
    {"org.mozilla.firefox", true, "browser", "Firefox"},
    {"company.thebrowser.Browser", true, "browser", "Arc"},
    {"com.brave.Browser", true, "browser", "Brave"},
    {"com.vivaldi.Vivaldi", true, "browser", "Vivaldi"},
    {"com.operasoftware.Opera", true, "browser", "Opera"},
};

// `id` equals `prefix` followed by "." and anything.
bool isSubIdentifier(const std::string& id, const std::string& prefix) {
  // The strict size check keeps the index in range, and the dot stops "us.zoom.xosx" from matching
  // "us.zoom.xos".
  return id.size() > prefix.size() && id.compare(0, prefix.size(), prefix) == 0 && id[prefix.size()] == '.';
}

}  // namespace

// The result carries the row's identifier, not the caller's, so a helper process is reported as
// its main app.
std::optional<MeetingApp> KnownMeetingApps::match(const std::string& bundleId) {
  for (const Row& row : kTable) {
    if (bundleId == row.bundleId || (row.subIdentifiers && isSubIdentifier(bundleId, row.bundleId)))
      return MeetingApp(row.key, row.name, row.bundleId);
  }
  return std::nullopt;
}

// The web engine is matched by bare prefix, with no dot required, unlike the host's own
// identifier.
bool KnownMeetingApps::isIgnored(const std::string& bundleId, const std::string& ownBundleId) {
  return bundleId == ownBundleId || isSubIdentifier(bundleId, ownBundleId) || bundleId.starts_with("com.apple.WebKit");
}

std::map<std::string, MeetingApp> KnownMeetingApps::select(const std::vector<std::string>& inputBundleIds,
                                                           const std::string& ownBundleId) {
  std::map<std::string, MeetingApp> present;  // std::string orders by byte, which is code-point order in UTF-8
  for (const std::string& id : inputBundleIds) {
    if (isIgnored(id, ownBundleId)) continue;
    if (auto app = match(id)) present.insert_or_assign(app->bundleId, *app);
  }
  return present;
}

std::vector<MeetingApp> MeetingDetectorLogic::update(const std::vector<std::string>& inputBundleIds, double now,
                                                     const std::set<std::string>& suppressed, bool capturing) {
  const auto present = KnownMeetingApps::select(inputBundleIds, ownBundleId);
  for (const auto& [id, app] : present) {
    auto it = tracks_.find(id);
    if (it == tracks_.end()) {
      tracks_.emplace(id, Track{now, now, false});
      continue;
    }
    // Needed when no poll ran during the gap, so the old track was not erased. Replacing it also
    // clears asked.
    if (now - it->second.lastSeen > cooldown) it->second = Track{now, now, false};
    it->second.lastSeen = now;
  }
  // An absent app keeps its track through the cooldown, so a brief return is not announced again.
  std::erase_if(tracks_, [&](const auto& entry) {
    return !present.count(entry.first) && now - entry.second.lastSeen > cooldown;
  });

  std::vector<MeetingApp> announce;
  for (const auto& [id, app] : present) {
    // The entry exists: the first loop made one for every present app, and the erase spares those.
    Track& track = tracks_.at(id);
    if (track.asked) continue;
    // Marking the track as asked, even before the debounce is over, silences the whole presence,
    // also after capturing or suppression ends.
    if (capturing || suppressed.count(app.bundleId)) {
      track.asked = true;
    } else if (now - track.since >= debounce) {
      track.asked = true;
      announce.push_back(app);
    }
  }
  return announce;
}

}  // namespace quillet::audiokit
