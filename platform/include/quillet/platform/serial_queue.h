// A serial queue: one named worker thread running tasks one at a time, in order.
#pragma once

#include <memory>
#include <string>

#include "quillet/platform/executor.h"

namespace quillet::platform {

class SerialQueue final : public Executor {
 public:
  // Starts the worker thread, named after `label` (Linux keeps 15 bytes of a thread name:
  // a longer label is named by its last dot-separated word, e.g. "capture").
  explicit SerialQueue(std::string label);

  // Runs every task already posted (delayed tasks whose time has not come are dropped),
  // then joins the worker. Must not be called from a task of this queue.
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const;

  void async(Task task) { post(std::move(task)); }

  // Runs `task` on the queue and waits for it. Called from a task of this same queue it
  // would wait on itself forever: it refuses, does not run `task` and returns false.
  [[nodiscard]] bool sync(const Task& task);

  TimerHandle asyncAfter(Duration delay, Task task) { return postAfter(delay, std::move(task)); }

  void post(Task task) override;
  TimerHandle postAfter(Duration delay, Task task) override;
  TimerHandle repeat(Duration interval, Duration tolerance, Task task) override;
  bool isCurrent() const override;
  const Clock& clock() const override { return systemClock(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillet::platform
