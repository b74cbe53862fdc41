/*
 * Shares one cancel flag among the copies of a timer handle, and runs a task on an executor while
 * the calling thread waits.
 */
#include "quillet/platform/executor.h"

#include <condition_variable>
#include <mutex>

namespace quillet::platform {

void TimerHandle::cancel() {
  if (state_) state_->store(true, std::memory_order_release);
}

bool TimerHandle::cancelled() const { return state_ && state_->load(std::memory_order_acquire); }

TimerHandle TimerHandle::make() { return TimerHandle(std::make_shared<std::atomic<bool>>(false)); }

void runAndWait(Executor& executor, const Task& task) {
  // Posting and then waiting here would block the thread that has to run the task.
  if (executor.isCurrent()) {
    task();
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  executor.post([&] {
    task();
    // Notifying under the lock keeps the waiter from returning and destroying cv too early.
    std::lock_guard lock(mu);
    done = true;
    cv.notify_one();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
}

}  // namespace quillet::platform
