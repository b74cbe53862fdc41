// A main loop for tests: nothing runs until the test asks, and time is virtual, so a
// two-minute time-out takes no time at all.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "quillet/platform/main_loop.h"

namespace quillet::platform::testing {

// A clock that moves only when told to. Starts at uptime 0 and a fixed wall time.
class ManualClock final : public Clock {
 public:
  WallTime now() const override;
  Duration uptime() const override;
  void set(Duration uptime);
  void advance(Duration by) { set(uptime() + by); }

 private:
  mutable std::mutex mu_;
  Duration uptime_{0};
};

// posts may come from any thread; tasks run on the thread that calls runUntilIdle/advance,
// which is also the loop's "current" thread (the thread that built the loop).
class ManualLoop final : public MainLoop {
 public:
  ManualLoop();

  // Runs posted tasks and due timers, including ones they post, until none is left.
  // Returns the number of tasks run.
  size_t runUntilIdle();

  // Moves the clock forward by `by`, running each timer at its due time, in time order.
  size_t advance(Duration by);

  // Timers not yet cancelled or run (repeating timers count once).
  size_t pendingTimers() const;

  ManualClock& manualClock() { return clock_; }

  void post(Task task) override;
  TimerHandle postAfter(Duration delay, Task task) override;
  TimerHandle repeat(Duration interval, Duration tolerance, Task task) override;
  bool isCurrent() const override;
  const Clock& clock() const override { return clock_; }

 private:
  struct Timer {
    std::shared_ptr<std::atomic<bool>> cancelled;
    std::shared_ptr<Task> task;
    Duration interval{0};
  };
  using Key = std::pair<Duration, uint64_t>;  // due time, then posting order

  bool runOneDue();  // runs one ready task or due timer

  ManualClock clock_;
  std::thread::id owner_;
  mutable std::mutex mu_;
  std::deque<Task> ready_;
  std::map<Key, Timer> timers_;
  uint64_t seq_ = 0;
};

}  // namespace quillet::platform::testing
