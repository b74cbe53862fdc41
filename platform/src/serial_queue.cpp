#include "quillet/platform/serial_queue.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace quillet::platform {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

std::string threadNameFor(const std::string& label) {
  constexpr size_t kMax = 15;  // Linux thread names hold 15 bytes and a terminator.
  if (label.size() <= kMax) return label;
  const size_t dot = label.rfind('.');
  std::string name = dot == std::string::npos ? label : label.substr(dot + 1);
  return name.substr(0, kMax);
}

}  // namespace

struct SerialQueue::Impl {
  struct Delayed {
    std::shared_ptr<std::atomic<bool>> cancelled;
    std::shared_ptr<Task> task;
    Duration interval{0};  // > 0: repeats
  };

  std::string label;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Task> ready;
  std::multimap<SteadyTime, Delayed> delayed;  // equal times keep insertion order
  bool stopping = false;
  std::thread worker;

  void schedule(SteadyTime when, Delayed d) {
    std::lock_guard lock(mu);
    delayed.emplace(when, std::move(d));
    cv.notify_one();
  }

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      // Move every timer that is due onto the ready list, in time order.
      const auto now = std::chrono::steady_clock::now();
      while (!delayed.empty() && delayed.begin()->first <= now) {
        auto node = delayed.extract(delayed.begin());
        Delayed& d = node.mapped();
        if (d.cancelled->load(std::memory_order_acquire)) continue;
        ready.push_back([flag = d.cancelled, task = d.task] {
          if (!flag->load(std::memory_order_acquire)) (*task)();
        });
        if (d.interval > Duration::zero()) {
          // A repeating timer that fell behind skips the runs it missed instead of bursting.
          auto next = node.key() + d.interval;
          if (next <= now) next = now + d.interval;
          delayed.emplace(next, std::move(d));
        }
      }
      if (!ready.empty()) {
        Task task = std::move(ready.front());
        ready.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // destroy captures outside the lock
        lock.lock();
        continue;
      }
      if (stopping) return;
      if (delayed.empty()) {
        cv.wait(lock);
      } else {
        // A copy: the timer's node may be erased (by cancellation clean-up or destruction)
        // while this thread waits without the lock.
        const SteadyTime until = delayed.begin()->first;
        cv.wait_until(lock, until);
      }
    }
  }
};

SerialQueue::SerialQueue(std::string label) : impl_(std::make_unique<Impl>()) {
  impl_->label = std::move(label);
  impl_->worker = std::thread([impl = impl_.get()] {
    pthread_setname_np(pthread_self(), threadNameFor(impl->label).c_str());
    impl->run();
  });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->delayed.clear();
    impl_->cv.notify_one();
  }
  if (impl_->worker.get_id() == std::this_thread::get_id()) {
    // A misuse: joining here would deadlock. The worker finishes on its own and its state
    // is left to it rather than freed under it.
    impl_->worker.detach();
    impl_.release();
  } else {
    impl_->worker.join();
  }
}

const std::string& SerialQueue::label() const { return impl_->label; }

void SerialQueue::post(Task task) {
  std::lock_guard lock(impl_->mu);
  impl_->ready.push_back(std::move(task));
  impl_->cv.notify_one();
}

bool SerialQueue::sync(const Task& task) {
  if (isCurrent()) return false;
  runAndWait(*this, task);
  return true;
}

TimerHandle SerialQueue::postAfter(Duration delay, Task task) {
  TimerHandle handle = TimerHandle::make();
  impl_->schedule(std::chrono::steady_clock::now() + delay, {handle.flag(), std::make_shared<Task>(std::move(task)), Duration::zero()});
  return handle;
}

TimerHandle SerialQueue::repeat(Duration interval, Duration /*tolerance*/, Task task) {
  TimerHandle handle = TimerHandle::make();
  if (interval <= Duration::zero()) interval = std::chrono::milliseconds(1);
  impl_->schedule(std::chrono::steady_clock::now() + interval, {handle.flag(), std::make_shared<Task>(std::move(task)), interval});
  return handle;
}

bool SerialQueue::isCurrent() const { return impl_->worker.get_id() == std::this_thread::get_id(); }

}  // namespace quillet::platform
