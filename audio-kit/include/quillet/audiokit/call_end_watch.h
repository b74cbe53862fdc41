// Decides when a meeting application's call has ended.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "quillet/audiokit/meeting_apps.h"

namespace quillet::audiokit {

// Reports an application once its microphone input has stayed off for `grace` seconds
// after a call of at least `minimumCall` seconds. No clock of its own; one owner, one thread.
class CallEndWatch {
 public:
  CallEndWatch(std::string ownBundleId, double grace, double minimumCall)
      : grace(grace), minimumCall(minimumCall), ownBundleId_(std::move(ownBundleId)) {}

  // Returns the applications whose call ended at this update, in ascending identifier order.
  std::vector<MeetingApp> update(const std::vector<std::string>& inputBundleIds, double now);
  void reset() { tracks_.clear(); }

  const std::string& ownBundleId() const { return ownBundleId_; }

  double grace;
  double minimumCall;

 private:
  struct Track {
    MeetingApp app;
    double since;
    double lastSeen;
  };
  std::string ownBundleId_;
  std::map<std::string, Track> tracks_;
};

}  // namespace quillet::audiokit
