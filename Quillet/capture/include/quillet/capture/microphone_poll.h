// A repeating poll of who uses the microphone, shared by the meeting detector and the
// call-end monitor.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillet/platform/main_loop.h"

namespace quillet {

// Every 2 seconds (0.5 s tolerance) reads the microphone users on `reader`, a serial
// queue, and hands the list to `onList` on the main loop together with the loop's uptime
// in seconds. Asking the sound server is a round trip that may stall, so it never runs
// on the main loop; a tick that comes while a read is still out is skipped instead of
// queueing another one. Main thread only, apart from `read`, which runs on `reader`.
class MicrophonePoll {
 public:
  using Read = std::function<std::vector<std::string>()>;
  using OnList = std::function<void(const std::vector<std::string>& bundleIds, double now)>;

  static constexpr double interval = 2.0;   // seconds
  static constexpr double tolerance = 0.5;  // seconds

  // `read` empty: audiokit::MicrophoneUsers::bundleIds. `reader` must outlive the poll.
  MicrophonePoll(platform::MainLoop& main, platform::Executor& reader, Read read = {});
  ~MicrophonePoll();
  MicrophonePoll(const MicrophonePoll&) = delete;
  MicrophonePoll& operator=(const MicrophonePoll&) = delete;

  // Starts polling (nothing when running). With `now`, the first read starts at once;
  // otherwise the first tick comes one interval after the start.
  void start(OnList onList, bool now);
  // Stops the timer; a list still being read is dropped when it arrives.
  void stop();
  bool running() const { return run_ != nullptr; }

 private:
  struct Run;
  void tick(const std::shared_ptr<Run>& run);

  platform::MainLoop& main_;
  platform::Executor& reader_;
  Read read_;
  std::shared_ptr<Run> run_;  // one per start; tasks hold it weakly
};

}  // namespace quillet
