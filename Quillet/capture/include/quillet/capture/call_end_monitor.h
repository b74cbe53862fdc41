// Reports meeting applications whose call has ended, while a capture runs.
#pragma once

#include <functional>
#include <string_view>

#include "quillet/audiokit/call_end_watch.h"
#include "quillet/capture/microphone_poll.h"

namespace quillet {

// Polls the microphone users at start and every 2 seconds after, and lets the kit's
// CallEndWatch decide whose call has ended. Main thread only.
class CallEndMonitor {
 public:
  // `reader` is the serial queue that asks the sound server; `read` as for MicrophonePoll.
  CallEndMonitor(platform::MainLoop& main, platform::Executor& reader, audiokit::CallEndWatch watch,
                 MicrophonePoll::Read read = {});

  // Receives each application whose call ended, after its "Call ended: " log line.
  std::function<void(const audiokit::MeetingApp&)> onEnded;
  // Where the log line goes; audiokit::log unless replaced.
  std::function<void(std::string_view)> log;

  // Forgets every tracked call, polls at once and then every 2 seconds. Nothing when running.
  void start();
  // Stops polling and forgets every tracked call.
  void stop();
  bool running() const { return poll_.running(); }

 private:
  void poll(const std::vector<std::string>& bundleIds, double now);

  audiokit::CallEndWatch watch_;
  MicrophonePoll poll_;
};

}  // namespace quillet
