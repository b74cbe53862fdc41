/*
 * Runs SummonAnimator against a fake window, host and overlay on a loop whose clock is advanced by
 * hand. Timings are checked by stepping to just before a deadline and then just past it. Counters
 * for completions, hops and living overlays show that clean-up happens once and leaves nothing
 * behind, also when calls overlap, an overlay is not available or the animator is released early.
 */
#include "quillet/animation/summon_animator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "testing/fake_summon.h"
#include "testing/manual_loop.h"

namespace quillet {
namespace {

using anim::Rect;
using namespace std::chrono_literals;
using platform::testing::ManualLoop;
using testing::Counts;
using testing::FakeHost;
using testing::FakeOverlay;
using testing::FakeWindow;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

platform::Duration secs(double s) {
  return std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(s));
}

class SummonAnimatorTest : public ::testing::Test {
 protected:
  ManualLoop loop;
  FakeHost host;
  std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
  // Declared after the loop and host it refers to, so it is destroyed before them.
  std::unique_ptr<SummonAnimator> animator = std::make_unique<SummonAnimator>(loop, host);
  int done = 0;
  SummonAnimator::Completion count() {
    return [this] { ++done; };
  }
};

TEST_F(SummonAnimatorTest, ScreenForPicksTheLargestOverlapTiesToTheEarlierElseThePrimary) {
  host.screens = {{{0, 0, 1000, 1000}, 1}, {{1000, 0, 1000, 1000}, 2}, {{2000, 0, 1000, 1000}, 1}};
  // x 900 to 1300 covers 100 points of the first monitor and 300 of the second.
  EXPECT_EQ(animator->screenFor({900, 0, 400, 400})->frame.x, 1000);
  EXPECT_EQ(animator->screenFor({800, 0, 400, 400})->frame.x, 0);  // equal halves
  EXPECT_EQ(animator->screenFor({1800, 0, 400, 400})->frame.x, 1000);
  host.primary = 2;
  EXPECT_EQ(animator->screenFor({5000, 0, 10, 10})->frame.x, 2000);
  EXPECT_EQ(animator->screenFor({100, 100, 0, 0})->frame.x, 2000);  // no area overlaps nothing
  host.primary.reset();
  EXPECT_FALSE(animator->screenFor({5000, 0, 10, 10}));
  EXPECT_FALSE(animator->screenFor({kNaN, 0, 10, 10}));
  host.screens.clear();
  EXPECT_FALSE(animator->screenFor({0, 0, 10, 10}));
}

TEST_F(SummonAnimatorTest, OrigamiDismissFliesHomeThenCleansUpOnce) {
  int hops = 0;
  animator->home = [] { return Rect{960 - 673, 539, 2, 2}; };  // 672 points left of the centre
  animator->onHome = [&] { ++hops; };
  auto image = window->snapshot();
  animator->dismiss(window, image, false, count());
  EXPECT_TRUE(animator->isAnimating());
  EXPECT_FALSE(window->visible);
  ASSERT_TRUE(host.last && host.last->shown);
  EXPECT_EQ(animator->lastLook, image);
  // Calls during the animation are ignored for good.
  animator->summon(window, false, count());
  // Even an instant dismiss is turned away while a flight runs, and its completion is dropped:
  // done is 1 at the end, not 3.
  animator->dismiss(window, nullptr, true, count());
  EXPECT_FALSE(window->visible);
  EXPECT_EQ(host.counts.made, 1);

  // 672 / 1600 = 0.42 s of flight after a 0.82 s delay, so arrival is at 1.24 s. The steps below
  // bracket the hop at 1.20 s between 1.199 and 1.201, and the clean-up at 1.69 s between 1.689
  // and 1.691.
  const double f = 0.42, arrival = 0.82 + f;
  loop.advance(secs(arrival - 0.04) - 1ms);
  EXPECT_EQ(hops, 0);
  loop.advance(2ms);
  EXPECT_EQ(hops, 1);
  loop.advance(secs(0.45 + 0.04) - 2ms);
  EXPECT_TRUE(animator->isAnimating());
  EXPECT_EQ(done, 0);
  loop.advance(2ms);
  EXPECT_FALSE(animator->isAnimating());
  EXPECT_EQ(done, 1);
  EXPECT_EQ(host.counts.alive, 0);
  loop.advance(10s);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(hops, 1);
}

TEST_F(SummonAnimatorTest, OrigamiSummonShowsTheWindowAfterTheUnfoldAndFadesTheOverlay) {
  int hops = 0;
  animator->home = [] { return Rect{960 + 899, 539, 2, 2}; };
  animator->onHome = [&] { ++hops; };
  animator->lastLook = window->snapshot();
  window->visible = false;
  animator->summon(window, false, count());
  EXPECT_EQ(window->presents, 1);
  EXPECT_EQ(window->alpha, 0);
  EXPECT_EQ(hops, 1);  // leaving home at once
  ASSERT_TRUE(host.last);
  EXPECT_EQ(host.last->stage->tree()[host.last->stage->fold().face].model.contents, animator->lastLook);

  // A home to the right needs no turn, so this is 0.346 s of flight plus the fixed 0.6048 s, about
  // 0.951 s.
  const double total = 900.0 / 2600 + 0.6048;
  loop.advance(secs(total) - 1ms);
  EXPECT_EQ(window->alpha, 0);
  loop.advance(2ms);
  EXPECT_EQ(window->alpha, 1);
  EXPECT_TRUE(animator->isAnimating());
  // About 61 ms into the 0.12 s overlay fade, so near half; the wide bounds allow for 16.667 ms
  // ticks.
  loop.advance(60ms);
  EXPECT_GT(host.last->alpha, 0.2);
  EXPECT_LT(host.last->alpha, 0.8);
  loop.advance(70ms);
  EXPECT_FALSE(animator->isAnimating());
  EXPECT_EQ(done, 1);
  EXPECT_EQ(host.counts.alive, 0);
}

TEST_F(SummonAnimatorTest, HomeOffTheScreenOrNotANumberIsNoTarget) {
  for (Rect r : {Rect{5000, 10, 20, 20}, Rect{kNaN, 10, 20, 20}, Rect{10, 10, 20, std::numeric_limits<double>::infinity()}}) {
    int hops = 0;
    animator->home = [r] { return r; };
    animator->onHome = [&] { ++hops; };
    // Later rounds dismiss a window that is already hidden; the animator does not look at
    // visibility, so each one still flies.
    animator->dismiss(window, nullptr, false, count());
    ASSERT_TRUE(animator->isAnimating());
    EXPECT_TRUE(host.last->stage->rings().empty());
    loop.advance(5s);
    EXPECT_EQ(hops, 0);
    EXPECT_FALSE(animator->isAnimating());
  }
  EXPECT_EQ(done, 3);
}

TEST_F(SummonAnimatorTest, InstantAndReducedMotionFade) {
  struct Case {
    bool instant, reduced;
    double out, in;
  } cases[] = {{true, false, 0.14, 0.16}, {false, true, 0.1, 0.12}, {true, true, 0.1, 0.12}};
  for (const auto& c : cases) {
    host.reduced = c.reduced;
    done = 0;
    animator->dismiss(window, nullptr, c.instant, count());
    // Plain fades do not count as animating, so a later call may interrupt them.
    EXPECT_FALSE(animator->isAnimating());
    EXPECT_EQ(host.counts.made, 0);
    loop.advance(secs(c.out / 2));
    EXPECT_NEAR(window->alpha, 0.5, 0.3);
    EXPECT_TRUE(window->visible);
    loop.advance(secs(c.out / 2) + 1ms);
    EXPECT_FALSE(window->visible);
    EXPECT_EQ(window->alpha, 1);
    EXPECT_EQ(done, 1);

    animator->summon(window, c.instant, count());
    EXPECT_TRUE(window->visible);
    EXPECT_EQ(window->alpha, 0);
    loop.advance(secs(c.in) - 1ms);
    EXPECT_EQ(done, 1);
    loop.advance(2ms);
    EXPECT_EQ(window->alpha, 1);
    EXPECT_EQ(done, 2);
  }
  // A ticker left running would still be pending here.
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST_F(SummonAnimatorTest, WithoutACompositorTogglesAreInstant) {
  host.composited = false;
  for (bool instant : {true, false}) {
    // No time is advanced in this test: the clean-up and completion run inside the call itself,
    // whether instant was asked for or not.
    animator->dismiss(window, nullptr, instant, count());
    EXPECT_FALSE(window->visible);
    EXPECT_EQ(window->alpha, 1);
    animator->summon(window, instant, count());
    EXPECT_TRUE(window->visible);
    EXPECT_EQ(window->alpha, 1);
  }
  EXPECT_EQ(done, 4);
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST_F(SummonAnimatorTest, NoScreenOrNoOverlayFades) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"frame not a number", [&] { window->rect = {kNaN, 0, 100, 100}; }},
      {"frame infinite", [&] { window->rect = {0, 0, std::numeric_limits<double>::infinity(), 100}; }},
      {"no monitors", [&] { host.screens.clear(); }},
      {"off every monitor, no primary", [&] { window->rect = {-5000, 0, 100, 100}, host.primary.reset(); }},
      {"overlay cannot be made", [&] { host.overlaysMade = false; }},
      {"overlay cannot be shown", [&] { host.overlaysShow = false; }},
  };
  for (const auto& c : cases) {
    // The animator keeps a reference to this host, so it is reset by assignment rather than
    // replaced.
    host = FakeHost{};
    *window = FakeWindow{};
    c.arrange();
    done = 0;
    animator->dismiss(window, nullptr, false, count());
    EXPECT_FALSE(animator->isAnimating()) << c.name;
    // A flight would have hidden the window at once; still being visible shows that the fade was
    // chosen.
    EXPECT_TRUE(window->visible) << c.name;
    loop.advance(200ms);
    EXPECT_FALSE(window->visible) << c.name;
    animator->summon(window, false, count());
    EXPECT_FALSE(animator->isAnimating()) << c.name;
    loop.advance(200ms);
    EXPECT_EQ(window->alpha, 1) << c.name;
    EXPECT_EQ(done, 2) << c.name;
    // Also covers an overlay that was made but could not be shown: it must not stay alive.
    EXPECT_EQ(host.counts.alive, 0) << c.name;
  }
}

TEST_F(SummonAnimatorTest, ALateDismissFadeDoesNotHideAWindowSummonedSince) {
  // The dismiss fade is due to end at 140 ms. The summon at 50 ms ends at 210 ms, so at 150 ms the
  // first completion has run without hiding the window.
  animator->dismiss(window, nullptr, true, count());
  loop.advance(50ms);
  animator->summon(window, true, count());
  loop.advance(100ms);  // the dismiss fade ends here
  EXPECT_TRUE(window->visible);
  EXPECT_EQ(done, 1);
  loop.advance(100ms);
  EXPECT_TRUE(window->visible);
  EXPECT_EQ(window->alpha, 1);
  EXPECT_EQ(done, 2);
  // The other way round: a summon fade does not bring back a window dismissed since.
  animator->summon(window, true, count());
  loop.advance(50ms);
  // Here the summon would end at 160 ms and the dismiss at 190 ms; the later call wins.
  animator->dismiss(window, nullptr, true, count());
  loop.advance(300ms);
  EXPECT_FALSE(window->visible);
  EXPECT_EQ(done, 4);
}

TEST_F(SummonAnimatorTest, AHundredTogglesASecondKeepOneOverlayAtATime) {
  // 1000 calls 10 ms apart span 10 s. Calls that land during a flight are ignored, and the
  // remainders mix in instant fades.
  for (int i = 0; i < 1000; ++i) {
    if (window->visible)
      animator->dismiss(window, window->snapshot(), i % 7 == 0, count());
    else
      animator->summon(window, i % 5 == 0, count());
    loop.advance(10ms);
  }
  loop.advance(10s);
  EXPECT_LE(host.counts.most, 1);
  // Guards against the run passing on fades alone, with hardly an overlay made.
  EXPECT_GT(host.counts.made, 3);
  EXPECT_EQ(host.counts.alive, 0);
  EXPECT_FALSE(animator->isAnimating());
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST_F(SummonAnimatorTest, AReleasedAnimatorStillRemovesTheOverlayAndCompletes) {
  int hops = 0;
  // This home is a valid target, so the missing hop is due to the release and not to the place.
  animator->home = [] { return Rect{100, 100, 10, 10}; };
  animator->onHome = [&] { ++hops; };
  animator->dismiss(window, nullptr, false, count());
  animator.reset();
  loop.advance(5s);
  EXPECT_EQ(hops, 0);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(host.counts.alive, 0);
}

TEST_F(SummonAnimatorTest, ADismissWithoutAnImageKeepsTheLastLook) {
  auto first = window->snapshot();
  animator->dismiss(window, first, false, count());
  loop.advance(5s);
  animator->summon(window, false, count());
  loop.advance(5s);
  animator->dismiss(window, nullptr, false, count());
  // The flight shows the picture it was given, here none, and does not borrow the stored one.
  EXPECT_EQ(host.last->stage->tree()[host.last->stage->fold().face].model.contents, nullptr);
  loop.advance(5s);
  EXPECT_EQ(animator->lastLook, first);
  // A window of no size still animates, on the primary monitor.
  window->rect = {300, 300, 0, 0};
  animator->summon(window, false, count());
  EXPECT_TRUE(animator->isAnimating());
  loop.advance(5s);
  EXPECT_EQ(done, 4);
}

}  // namespace
}  // namespace quillet
