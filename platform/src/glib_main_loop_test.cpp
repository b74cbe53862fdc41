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
  // On a busy machine the loop may wake late, so the 30 ms timer can come due before the
  // ticker's third tick. The loop ends a while after both are done, which also gives the
  // cancelled ticker and one-shot timer room to show that they stay quiet.
  bool timer_fired = false;
  int ticks = 0;
  auto quit_when_done = [&] {
    if (timer_fired && ticks == 3) loop.postAfter(20ms, [&] { loop.quit(); });
  };
  TimerHandle cancelled = loop.postAfter(5ms, [&] { order.push_back("cancelled"); });
  loop.postAfter(30ms, [&] {
    order.push_back("timer");
    timer_fired = true;
    quit_when_done();
  });
  TimerHandle ticker;
  ticker = loop.repeat(2ms, 0ms, [&] {
    if (++ticks == 3) {
      ticker.cancel();
      quit_when_done();
    }
  });
  for (int i = 0; i < 3; ++i) loop.post([&order, i] { order.push_back(std::to_string(i)); });
  // The first turn overruns every timer, as a loaded machine's scheduler can make it.
  loop.post([] { std::this_thread::sleep_for(40ms); });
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
