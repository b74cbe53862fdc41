/*
 * Cancelling sets a shared atomic flag that the queue checks before running the task; a handle
 * without one ignores it.
 */
#include "quillet/platform/executor.h"

namespace quillet::platform {

void TimerHandle::cancel() {
  if (state_) state_->store(true, std::memory_order_release);
}

bool TimerHandle::cancelled() const { return state_ && state_->load(std::memory_order_acquire); }

TimerHandle TimerHandle::make() { return TimerHandle(std::make_shared<std::atomic<bool>>(false)); }

}  // namespace quillet::platform
