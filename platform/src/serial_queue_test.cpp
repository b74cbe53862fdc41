#include "quillet/platform/serial_queue.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <thread>
#include <vector>

namespace quillet::platform {
namespace {

using namespace std::chrono_literals;

std::string currentThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(SerialQueue, RunsTasksInOrderOnItsNamedThread) {
  for (const auto& [label, thread_name] : std::vector<std::pair<std::string, std::string>>{
           {"com.quillet.audiohelper.capture", "capture"}, {"short.label", "short.label"}}) {
    SerialQueue queue(label);
    std::vector<int> order;
    std::string name;
    for (int i = 0; i < 100; ++i) queue.async([&order, i] { order.push_back(i); });
    ASSERT_TRUE(queue.sync([&] {
      name = currentThreadName();
      EXPECT_TRUE(queue.isCurrent());
    }));
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_EQ(name, thread_name);
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  }
}

TEST(SerialQueue, SyncFromItsOwnThreadRefusesInsteadOfDeadlocking) {
  SerialQueue queue("q");
  bool inner_ran = false;
  bool inner_result = true;
  ASSERT_TRUE(queue.sync([&] { inner_result = queue.sync([&] { inner_ran = true; }); }));
  EXPECT_FALSE(inner_result);
  EXPECT_FALSE(inner_ran);
}

TEST(SerialQueue, TasksFromManyThreadsNeverOverlap) {
  SerialQueue queue("q");
  int counter = 0;  // unguarded on purpose: only the queue touches it (TSan checks)
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t)
    posters.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) queue.async([&] { ++counter; });
    });
  for (auto& p : posters) p.join();
  int seen = 0;
  ASSERT_TRUE(queue.sync([&] { seen = counter; }));
  EXPECT_EQ(seen, 4000);
}

TEST(SerialQueue, DelayedTasksRunByDueTimeAndCancelledOnesNever) {
  SerialQueue queue("q");
  std::vector<std::string> order;
  std::promise<void> done;
  queue.asyncAfter(60ms, [&] {
    order.push_back("late");
    done.set_value();
  });
  queue.asyncAfter(20ms, [&] { order.push_back("early"); });
  TimerHandle dropped = queue.asyncAfter(10ms, [&] { order.push_back("cancelled"); });
  dropped.cancel();
  queue.async([&] { order.push_back("now"); });
  done.get_future().wait();
  ASSERT_TRUE(queue.sync([] {}));
  EXPECT_EQ(order, (std::vector<std::string>{"now", "early", "late"}));
  EXPECT_TRUE(dropped.cancelled());
}

TEST(SerialQueue, RepeatingTimerRunsUntilCancelledFromItsOwnTask) {
  SerialQueue queue("q");
  int runs = 0;
  int runs_at_marker = -1;
  std::promise<void> done;
  TimerHandle timer;
  ASSERT_TRUE(queue.sync([&] {
    timer = queue.repeat(5ms, 0ms, [&] {
      if (++runs == 3) {
        timer.cancel();
        // The timer's next run was already due no later than this marker (equal times
        // run in the order they were set), so a cancel that failed would show before it.
        queue.asyncAfter(5ms, [&] {
          runs_at_marker = runs;
          done.set_value();
        });
      }
    });
  }));
  done.get_future().wait();
  EXPECT_EQ(runs_at_marker, 3);
}

TEST(SerialQueue, DestructionRunsWhatWasPostedAndDropsFutureTimers) {
  int ran = 0;
  bool timer_ran = false;
  {
    SerialQueue queue("q");
    std::promise<void> posted;
    // The worker stays in this first task until everything else is posted.
    queue.async([ready = posted.get_future().share()] { ready.wait(); });
    for (int i = 0; i < 10; ++i) queue.async([&] { ++ran; });
    queue.asyncAfter(1h, [&] { timer_ran = true; });
    posted.set_value();
  }
  EXPECT_EQ(ran, 10);
  EXPECT_FALSE(timer_ran);
}

}  // namespace
}  // namespace quillet::platform

namespace quillet::platform {
namespace {

// The worker used to wait on a reference to the earliest timer's time; destruction freed
// that timer under it (caught by the address and thread sanitizers).
TEST(SerialQueue, DestroyedWhileWaitingForATimerDoesNotReadTheFreedTimer) {
  for (int i = 0; i < 20; ++i) {
    SerialQueue queue("q");
    queue.asyncAfter(std::chrono::hours(1), [] {});
    ASSERT_TRUE(queue.sync([] {}));  // the worker now waits for the timer
  }
}

}  // namespace
}  // namespace quillet::platform
