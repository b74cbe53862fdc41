/*
 * Keeps a track per meeting application between polls, and a long enough absence ends it, with or
 * without a report.
 */
#include "quillet/audiokit/call_end_watch.h"

namespace quillet::audiokit {

std::vector<MeetingApp> CallEndWatch::update(const std::vector<std::string>& inputBundleIds, double now) {
  const auto present = KnownMeetingApps::select(inputBundleIds, ownBundleId_);
  for (const auto& [id, app] : present) {
    auto it = tracks_.find(id);
    if (it == tracks_.end()) {
      tracks_.emplace(id, Track{app, now, now});
    } else {
      it->second.lastSeen = now;  // a return within the grace continues the same call
    }
  }
  std::vector<MeetingApp> ended;
  for (auto it = tracks_.begin(); it != tracks_.end();) {
    const Track& track = it->second;
    // With grace 15 and last seen at 20, a poll at 34 keeps the track and one at 36 ends it.
    if (present.count(it->first) || now - track.lastSeen < grace) {
      ++it;
      continue;
    }
    // The length leaves out the absence; too short a call is erased unreported.
    if (track.lastSeen - track.since >= minimumCall) ended.push_back(track.app);
    it = tracks_.erase(it);
  }
  return ended;
}

}  // namespace quillet::audiokit
