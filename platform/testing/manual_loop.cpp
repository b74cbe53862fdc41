/*
 * Keeps posted tasks in a queue and timers in a map sorted by due time, and runs them only when
 * asked. runOneDue() takes one item, queue first, and runs it with the lock released, so a task
 * may post or cancel. runUntilIdle() repeats that until nothing is due, and advance() moves the
 * clock from one due time to the next in between. The due times are uptimes of the manual clock.
 */
#include "testing/manual_loop.h"

namespace quillet::platform::testing {

// A fixed wall time for reproducible stamps: 2026-01-02 03:04:05 UTC.
static constexpr std::chrono::seconds kWallStart{1767323045};

Clock::WallTime ManualClock::now() const {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(kWallStart + uptime()));
}

Duration ManualClock::uptime() const {
  std::lock_guard lock(mu_);
  return uptime_;
}

// Only stores the time: a timer that becomes due by this waits for the next runUntilIdle() or
// advance().
void ManualClock::set(Duration uptime) {
  std::lock_guard lock(mu_);
  uptime_ = uptime;
}

ManualLoop::ManualLoop() : owner_(std::this_thread::get_id()) {}

void ManualLoop::post(Task task) {
  std::lock_guard lock(mu_);
  ready_.push_back(std::move(task));
}

TimerHandle ManualLoop::postAfter(Duration delay, Task task) {
  TimerHandle handle = TimerHandle::make();
  std::lock_guard lock(mu_);
  if (delay < Duration::zero()) delay = Duration::zero();
  // The sequence number keeps keys unique, since emplace would drop a second timer with an equal
  // key, and lets timers due at the same time run in posting order.
  timers_.emplace(Key{clock_.uptime() + delay, seq_++},
                  Timer{handle.flag(), std::make_shared<Task>(std::move(task)), Duration::zero()});
  return handle;
}

TimerHandle ManualLoop::repeat(Duration interval, Duration /*tolerance*/, Task task) {
  TimerHandle handle = TimerHandle::make();
  std::lock_guard lock(mu_);
  // runOneDue() takes an interval of zero or less to mean a timer that runs once, so such a repeat
  // is raised to 1 ms.
  if (interval <= Duration::zero()) interval = std::chrono::milliseconds(1);
  timers_.emplace(Key{clock_.uptime() + interval, seq_++},
                  Timer{handle.flag(), std::make_shared<Task>(std::move(task)), interval});
  return handle;
}

bool ManualLoop::isCurrent() const { return std::this_thread::get_id() == owner_; }

size_t ManualLoop::pendingTimers() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [key, t] : timers_) n += t.cancelled->load() ? 0 : 1;
  return n;
}

bool ManualLoop::runOneDue() {
  std::unique_lock lock(mu_);
  if (!ready_.empty()) {
    Task task = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    task();
    return true;
  }
  const Duration now = clock_.uptime();
  while (!timers_.empty() && timers_.begin()->first.first <= now) {
    auto node = timers_.extract(timers_.begin());
    Timer& t = node.mapped();
    if (t.cancelled->load()) continue;
    auto task = t.task;
    auto flag = t.cancelled;
    // The next run counts from the due time, not from the clock: a 100 ms timer due at 200 goes
    // back in at 300 even if the clock already shows 1000, so missed runs are made up. It goes
    // back before its task runs, sharing the cancel flag, so the task can end its own repetition.
    if (t.interval > Duration::zero()) timers_.emplace(Key{node.key().first + t.interval, seq_++}, std::move(t));
    lock.unlock();
    if (!flag->load()) (*task)();
    return true;
  }
  return false;
}

size_t ManualLoop::runUntilIdle() {
  size_t n = 0;
  while (runOneDue()) ++n;
  return n;
}

size_t ManualLoop::advance(Duration by) {
  const Duration target = clock_.uptime() + by;
  size_t n = runUntilIdle();
  for (;;) {
    Duration next;
    {
      std::lock_guard lock(mu_);
      while (!timers_.empty() && timers_.begin()->second.cancelled->load()) timers_.erase(timers_.begin());
      if (timers_.empty() || timers_.begin()->first.first > target) break;
      next = timers_.begin()->first.first;
    }
    // With a 100 ms repeating timer set at 0, advance(250 ms) stops the clock at 100 and 200, then
    // at 250, and returns 2.
    if (next > clock_.uptime()) clock_.set(next);
    n += runUntilIdle();
  }
  clock_.set(target);
  return n + runUntilIdle();
}

}  // namespace quillet::platform::testing
