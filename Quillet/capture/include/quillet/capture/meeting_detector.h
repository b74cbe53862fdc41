// Announces meeting applications that start using the microphone.
#pragma once

#include <functional>

#include "quillet/audiokit/meeting_apps.h"
#include "quillet/capture/microphone_poll.h"

namespace quillet {

// Polls the microphone users every 2 seconds while started and lets the kit's
// MeetingDetectorLogic decide which meeting application to announce. Main thread only.
class MeetingDetector {
 public:
  // `reader` is the serial queue that asks the sound server; `read` as for MicrophonePoll.
  MeetingDetector(platform::MainLoop& main, platform::Executor& reader, audiokit::MeetingDetectorLogic logic,
                  MicrophonePoll::Read read = {});

  // Receives each application to announce.
  std::function<void(const audiokit::MeetingApp&)> onDetected;
  // Whether a capture is under way; answers false until the owner sets it.
  std::function<bool()> isCapturing = [] { return false; };

  // Starts polling; the first poll comes 2 seconds later. Nothing when running.
  void start();
  // Stops polling and forgets every application seen, so that they count as new after
  // the next start.
  void stop();
  bool running() const { return poll_.running(); }

 private:
  void poll(const std::vector<std::string>& bundleIds, double now);

  audiokit::MeetingDetectorLogic logic_;
  MicrophonePoll poll_;
};

}  // namespace quillet
