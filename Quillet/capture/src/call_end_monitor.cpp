/*
 * Feeds microphone readings to a watch that works out which meeting apps' calls have ended, then
 * logs and announces each; a new run begins with a cleared watch.
 */
#include "quillet/capture/call_end_monitor.h"

#include <string>

#include "quillet/audiokit/log.h"

namespace quillet {

CallEndMonitor::CallEndMonitor(platform::MainLoop& main, platform::Executor& reader, audiokit::CallEndWatch watch,
                               MicrophonePoll::Read read)
    : log(&audiokit::log), watch_(std::move(watch)), poll_(main, reader, std::move(read)) {}

void CallEndMonitor::start() {
  // A second start keeps the current run and what its watch has gathered.
  if (poll_.running()) return;
  watch_.reset();
  poll_.start([this](const std::vector<std::string>& ids, double now) { poll(ids, now); }, true);
}

void CallEndMonitor::stop() {
  poll_.stop();
  watch_.reset();
}

void CallEndMonitor::poll(const std::vector<std::string>& bundleIds, double now) {
  for (const audiokit::MeetingApp& app : watch_.update(bundleIds, now)) {
    if (log) log("Call ended: " + app.name);
    if (onEnded) onEnded(app);
  }
}

}  // namespace quillet
