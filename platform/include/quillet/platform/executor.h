// A place to run work later: the main loop, a serial queue, or the manual loop of tests.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "quillet/platform/clock.h"

namespace quillet::platform {

using Task = std::function<void()>;

// Names one delayed task or repeating timer so that it can be stopped.
// Copies share the timer. Dropping every copy does NOT cancel it.
class TimerHandle {
 public:
  TimerHandle() = default;

  // Stops the timer; idempotent, callable from any thread. Once cancel() has returned on the
  // executor's own thread the task never runs again; from another thread a run that has
  // already begun finishes.
  void cancel();

  // True once cancel() was called (false for a default-constructed handle, which names nothing).
  bool cancelled() const;

  // True when this handle names a timer that has not been cancelled.
  explicit operator bool() const { return state_ && !cancelled(); }

  // For executors: a fresh timer, and the flag they check before each run.
  static TimerHandle make();
  const std::shared_ptr<std::atomic<bool>>& flag() const { return state_; }

 private:
  explicit TimerHandle(std::shared_ptr<std::atomic<bool>> state) : state_(std::move(state)) {}
  std::shared_ptr<std::atomic<bool>> state_;
};

// Runs tasks one at a time, in the order posted, on one thread (or, for the manual loop,
// when a test asks). All methods are safe from any thread.
class Executor {
 public:
  virtual ~Executor() = default;

  // Runs `task` soon, after the tasks posted before it.
  virtual void post(Task task) = 0;

  // Runs `task` once after `delay` unless cancelled first.
  virtual TimerHandle postAfter(Duration delay, Task task) = 0;

  // Runs `task` every `interval` until cancelled. `tolerance` is how late a run may be
  // allowed to drift so that the system can group wake-ups; 0 asks for precision.
  virtual TimerHandle repeat(Duration interval, Duration tolerance, Task task) = 0;

  // True when called from the thread that runs this executor's tasks.
  virtual bool isCurrent() const = 0;

  // The clock that times postAfter and repeat; tasks read time from it.
  virtual const Clock& clock() const = 0;
};

// Runs `task` on `executor` and waits until it has run; when called on the executor's own
// thread it runs `task` at once, so it never waits on itself.
void runAndWait(Executor& executor, const Task& task);

}  // namespace quillet::platform
