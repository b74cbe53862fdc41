#include "quillet/platform/glib_main_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quillet::platform {
namespace {

using namespace std::chrono_literals;

TEST(GlibMainLoop, RunsPostsInOrderThenTimersAndStopsCancelledOnes) {
  GlibMainLoop loop;
  EXPECT_TRUE(loop.isMainThread());
  std::vector<std::string> order;
  TimerHandle cancelled = loop.postAfter(5ms, [&] { order.push_back("cancelled"); });
  loop.postAfter(30ms, [&] {
    order.push_back("timer");
    loop.quit();
  });
  int ticks = 0;
  TimerHandle ticker;
  ticker = loop.repeat(2ms, 0ms, [&] {
    if (++ticks == 3) ticker.cancel();
  });
  for (int i = 0; i < 3; ++i) loop.post([&order, i] { order.push_back(std::to_string(i)); });
  cancelled.cancel();
  loop.run();
  EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2", "timer"}));
  EXPECT_EQ(ticks, 3);
}

TEST(GlibMainLoop, PostFromAnotherThreadWakesTheLoopAndRunsOnTheMainThread) {
  GlibMainLoop loop;
  bool other_is_main = true;
  bool ran_on_main = false;
  std::thread other([&] {
    other_is_main = loop.isMainThread();
    loop.post([&] {
      ran_on_main = loop.isMainThread();
      loop.quit();
    });
  });
  loop.run();
  other.join();
  EXPECT_FALSE(other_is_main);
  EXPECT_TRUE(ran_on_main);
}

TEST(GlibMainLoop, TimersFromAnotherThreadRunOnTheMainThreadUnlessCancelled) {
  GlibMainLoop loop;
  std::atomic<bool> cancelled_ran{false};
  bool fired_on_main = false;
  std::thread other([&] {
    TimerHandle never = loop.postAfter(1ms, [&] { cancelled_ran = true; });
    never.cancel();
    TimerHandle stopped_late = loop.postAfter(5ms, [&] { cancelled_ran = true; });
    loop.postAfter(20ms, [&] {
      fired_on_main = loop.isMainThread();
      loop.quit();
    });
    stopped_late.cancel();
  });
  loop.run();
  other.join();
  EXPECT_TRUE(fired_on_main);
  EXPECT_FALSE(cancelled_ran);
}

}  // namespace
}  // namespace quillet::platform
