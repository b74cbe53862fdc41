/*
 * Checks that ManualLoop runs posted work and timers only when the test advances its clock, in due
 * order and with the clock showing each due time.
 */
#include "testing/manual_loop.h"

#include <gtest/gtest.h>

#include <vector>

namespace quillet::platform::testing {
namespace {

using namespace std::chrono_literals;

TEST(ManualLoop, AdvanceRunsEachTimerAtItsDueTimeInOrder) {
  ManualLoop loop;
  std::vector<std::pair<std::string, Duration>> seen;
  auto note = [&](std::string what) { seen.emplace_back(std::move(what), loop.clock().uptime()); };
  loop.postAfter(110s, [&] { note("timeout"); });
  TimerHandle tick = loop.repeat(2s, 0s, [&] { note("tick"); });
  // Runs at 3 s and posts "nested" for 3 + 1 = 4 s, inside the same advance. Cancelling tick here
  // also prevents its second run at 4 s.
  loop.postAfter(3s, [&] {
    note("nested-start");
    loop.postAfter(1s, [&] { note("nested"); });
    tick.cancel();
  });
  loop.post([&] { note("post"); });
  EXPECT_TRUE(seen.empty());  // nothing runs until the test asks

  loop.advance(120s);
  const std::vector<std::pair<std::string, Duration>> want = {
      {"post", 0s}, {"tick", 2s}, {"nested-start", 3s}, {"nested", 4s}, {"timeout", 110s}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(loop.clock().uptime(), 120s);
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST(ManualLoop, RepeatingTimerFiresOncePerIntervalAndWallClockFollows) {
  ManualLoop loop;
  const auto wall0 = loop.clock().now();
  int ticks = 0;
  loop.repeat(2s, 1s, [&] { ++ticks; });
  loop.advance(1s);
  EXPECT_EQ(ticks, 0);
  loop.advance(9s);
  // Ten seconds in total at a 2 s interval: ticks at 2, 4, 6, 8 and 10 s.
  EXPECT_EQ(ticks, 5);
  EXPECT_EQ(loop.clock().now() - wall0, 10s);
}

}  // namespace
}  // namespace quillet::platform::testing
