/*
 * Checks the layer animations that OrigamiStage builds to fold a window into a paper fish and fly
 * it away, and those for the way back. Typically a test starts a fold or flight on its own stage,
 * without a picture, and then reads the result from two sides: the keyframes and model values
 * stored in the layer tree, and the scenes that sceneAt samples at chosen times. Expected numbers
 * are worked out from distances, speeds and delays, so a change in timing shows up here.
 */
#include "quillet/animation/origami_stage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillet {
namespace {

using anim::Path;
using anim::Point;
using anim::Rect;
using anim::Rgba;
using anim::Transform2D;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
const Rect kMonitor{0, 0, 1920, 1080};
// Centred at (960, 540) in both desktop and overlay space.
const Rect kWindow{560, 290, 800, 500};

// A tiny home rectangle whose middle lies `dx`, `dy` (overlay space, y up) from the window centre.
Rect homeAt(double dx, double dy) { return {960 + dx - 1, 540 - dy - 1, 2, 2}; }

// The reference points into the scene passed in, so with a temporary scene it must be used before
// the full expression ends.
const anim::LayerState& layer(const anim::Scene& s, int i) { return s.layers.at(size_t(i)); }

TEST(OrigamiStage, ConvertsDesktopRectanglesToOverlaySpaceOnce) {
  OrigamiStage stage({1920, 100, 1280, 800}, 2);
  // x is 2020 - 1920 = 100. y is flipped and measured from the bottom edge: 800 - (150 - 100) -
  // 200 = 550.
  EXPECT_EQ(stage.toOverlay({2020, 150, 300, 200}), (Rect{100, 550, 300, 200}));
  EXPECT_EQ(stage.scale(), 2);
  OrigamiStage broken({0, 0, 10, 10}, kNaN);
  EXPECT_EQ(broken.scale(), 1);
}

TEST(OrigamiStage, FoldHasTwentyTwoTracksCoveringTheWholeFold) {
  OrigamiStage stage(kMonitor, 1);
  stage.buildFold(nullptr, kWindow);
  ASSERT_EQ(stage.keys().size(), 22u);
  for (const auto& key : stage.keys()) {
    EXPECT_EQ(key.times.front(), 0);
    EXPECT_EQ(key.times.back(), OrigamiStage::kFoldTotal);
    EXPECT_EQ(key.times.size(), key.count());
    EXPECT_EQ(key.timing.size(), key.count() - 1);
  }
  EXPECT_EQ(stage.centre(), (Point{960, 540}));
  // Track 5 (the picture's right half) gains a first value at 0 and a last at 0.84.
  const auto& flap = stage.keys()[4];
  // Times 0.001 s apart act as switches: the value goes from 0 to 1 at 0.02 and back to 0 at 0.11.
  EXPECT_EQ(flap.times, (std::vector<double>{0, 0.02, 0.021, 0.11, 0.111, 0.84}));
  EXPECT_EQ(std::get<std::vector<double>>(flap.values), (std::vector<double>{0, 0, 1, 1, 0, 0}));
}

TEST(OrigamiStage, ReversedKeyRunsBackwardsWithMirroredCurves) {
  OrigamiStage::Key key{0, OrigamiStage::KeyPath::opacity, std::vector<double>{1, 2, 3}, {0, 0.2, 0.84},
                        {anim::TimingCurve::easeIn(), anim::TimingCurve::overshoot()}};
  auto r = key.reversed(0.84);
  EXPECT_EQ(std::get<std::vector<double>>(r.values), (std::vector<double>{3, 2, 1}));
  ASSERT_EQ(r.times.size(), 3u);
  // A time t becomes 0.84 - t, so 0.2 moves to 0.64 and the list still ascends from 0.
  EXPECT_DOUBLE_EQ(r.times[1], 0.64);
  EXPECT_EQ(r.times.front(), 0);
  EXPECT_EQ(r.timing[0], anim::TimingCurve::overshoot().reversed());
  // Reversing an ease-in curve turns its first control point, at x 0.42, into the second at 1 -
  // 0.42 = 0.58.
  EXPECT_NEAR(r.timing[1].x2(), 0.58, 1e-12);
}

TEST(OrigamiStage, ForwardFoldPassesThroughItsShapesAndEndsOnTheFish) {
  OrigamiStage stage(kMonitor, 1);
  stage.buildFold(nullptr, kWindow);
  stage.play(stage.keys(), false, 0.84, 1, 0);
  const auto& f = stage.fold();
  const double hw = 400, hh = 250;
  Path full = Path::polygon({{-hw, 0}, {-hw, hh}, {hw, hh}, {hw, 0}, {hw, -hh}, {-hw, -hh}});
  Path left = Path::polygon({{-hw, 0}, {-hw, hh}, {0, hh}, {0, 0}, {0, -hh}, {-hw, -hh}});
  EXPECT_EQ(layer(stage.sceneAt(0), f.sheet).path, full);
  EXPECT_EQ(layer(stage.sceneAt(0.021), f.sheet).path, left);
  // The mask's origin is the sheet's lower left corner rather than its centre, so the outline is
  // shifted by half the size: (-400, -250) becomes (0, 0).
  EXPECT_EQ(layer(stage.sceneAt(0.021), f.faceMask).path, left.moved(hw, hh));
  EXPECT_EQ(layer(stage.sceneAt(0.3), f.sheet).fill, Rgba::bytes(88, 64, 56));

  // Past the end every layer holds its last value, and its model agrees.
  anim::Scene end = stage.sceneAt(5);
  // The fish is drawn around (31, 21) and scaled by 132 / 58, about 2.276, which puts the snout
  // near (-61.4, -7.4): unmirrored, the fish faces left.
  const double s = 132.0 / 58.0;
  Point snout{(4 - 31) * s, (17.75 - 21) * s};
  EXPECT_EQ(layer(end, f.sheet).path.figures[0].points[0], snout);
  EXPECT_EQ(layer(end, f.sheet).fill, Rgba{});
  EXPECT_NEAR(layer(end, f.sheet).lineWidth, 2.2 * s, 1e-12);
  EXPECT_EQ(layer(end, f.sheet).shadowOpacity, 0);
  for (int flat : {f.face, f.flapSheet, f.flapFace, f.crease}) EXPECT_EQ(layer(end, flat).opacity, 0) << flat;
  EXPECT_EQ(layer(end, f.eye).opacity, 1);
  EXPECT_EQ(layer(end, f.fin).strokeEnd, 1);
  EXPECT_EQ(layer(end, f.facets).strokeEnd, 1);
  EXPECT_EQ(layer(end, f.tail).fill, Rgba{});
  EXPECT_EQ(layer(end, stage.popper()).transform, Transform2D::identity());
  for (size_t i = 0; i < end.layers.size(); ++i) {
    const auto& model = stage.tree()[int(i)].model;
    EXPECT_EQ(model.path, end.layers[i].path) << i;
    EXPECT_EQ(model.opacity, end.layers[i].opacity) << i;
    EXPECT_EQ(model.fill, end.layers[i].fill) << i;
  }
  // The body overshoots its final shape on the way.
  double snoutX = layer(stage.sceneAt(0.66), f.sheet).path.figures[0].points[0].x;
  // The final x is negative, so a smaller one means the snout is further left than where it comes
  // to rest.
  EXPECT_LT(snoutX, snout.x);
}

TEST(OrigamiStage, WiggleSwingsByFlightLength) {
  // The table fits one swing per full 0.12 s of flight at 1600 points a second, with the flight
  // held to 0.42 to 0.7 s: 767 points take 0.479 s and give 3, 768 take 0.48 s and give 4.
  struct Case {
    double distance;
    size_t swings;
  } cases[] = {{500, 3}, {767, 3}, {768, 4}, {950, 4}, {960, 5}, {3000, 5}};
  for (const auto& c : cases) {
    OrigamiStage stage(kMonitor, 1);
    stage.dismissFlight(nullptr, homeAt(-c.distance, 0), kWindow);
    const auto& w = stage.tree()[stage.wiggler()].animations.rotationZ;
    ASSERT_TRUE(w);
    EXPECT_EQ(w->values.size(), c.swings + 2) << c.distance;
    // 11 degrees in radians, swinging to alternate sides.
    EXPECT_NEAR(w->values[1], 0.19198621771937624, 1e-15);
    EXPECT_NEAR(w->values[2], -0.19198621771937624, 1e-15);
    EXPECT_EQ(w->keyTimes.back(), 1);
  }
  for (double d : {100.0, 1000.0, 3000.0}) {
    OrigamiStage stage(kMonitor, 1);
    stage.summonFlight(nullptr, homeAt(d, 0), kWindow);
    EXPECT_EQ(stage.tree()[stage.wiggler()].animations.rotationZ->values.size(), 5u) << d;
  }
}

TEST(OrigamiStage, FlightDurationsFollowDistanceWithinBounds) {
  // Dismiss to the left: no turn, the flight starts at 0.82.
  struct Dismiss {
    // Flight time is distance / 1600, kept within 0.42 to 0.7 s: 800 gives 0.5, while 300 would
    // give 0.19 and is raised to 0.42.
    double distance, f;
  } dismiss[] = {{300, 0.42}, {672, 0.42}, {800, 0.5}, {1120, 0.7}, {3000, 0.7}};
  for (const auto& c : dismiss) {
    OrigamiStage stage(kMonitor, 1);
    auto d = stage.dismissFlight(nullptr, homeAt(-c.distance, 0), kWindow);
    EXPECT_NEAR(d.hop, 0.82 + c.f - 0.04, 1e-12) << c.distance;
    EXPECT_NEAR(d.end, 0.82 + c.f + 0.45, 1e-12) << c.distance;
  }
  // Summon from the right: no turn at the end.
  struct Summon {
    // The way in is faster, distance / 2600 within 0.28 to 0.42 s, so 910 points take 0.35 s. What
    // follows the flight adds a fixed 0.6048 s.
    double distance, f;
  } summon[] = {{300, 0.28}, {728, 0.28}, {910, 0.35}, {1092, 0.42}, {3000, 0.42}};
  for (const auto& c : summon) {
    OrigamiStage stage(kMonitor, 1);
    EXPECT_NEAR(stage.summonFlight(nullptr, homeAt(c.distance, 0), kWindow), c.f + 0.6048, 1e-12) << c.distance;
  }
  // From the left the fish turns back after arriving: 0.1 s longer.
  OrigamiStage right(kMonitor, 1), left(kMonitor, 1);
  EXPECT_NEAR(left.summonFlight(nullptr, homeAt(-900, 0), kWindow) - right.summonFlight(nullptr, homeAt(900, 0), kWindow),
              0.1, 1e-12);
}

TEST(OrigamiStage, SwimmingRightTurnsTheFishFirst) {
  OrigamiStage stage(kMonitor, 1);
  auto d = stage.dismissFlight(nullptr, homeAt(600, 10), kWindow);
  const auto& flip = stage.tree()[stage.mirror()].animations.transform;
  ASSERT_TRUE(flip);
  // 0.8 / 0.92: the fish keeps its direction until 0.8 s and turns in the 0.12 s that follow,
  // finishing before the move starts at 0.94 s.
  EXPECT_EQ(flip->keyTimes[1], 0.8695652173913043);
  EXPECT_EQ(flip->when.duration, 0.92);
  // The model keeps the mirrored value, so the fish does not flip back when the turn is over.
  EXPECT_EQ(stage.tree()[stage.mirror()].model.transform, Transform2D::scale(-1, 1));
  EXPECT_NEAR(d.hop, 0.94 + 0.42 - 0.04, 1e-12);
  const auto& move = stage.tree()[stage.container()].animations.move;
  // The fish is drawn facing left, so once mirrored it points along the direction of travel; the
  // unmirrored one below needs the reversed tangent.
  EXPECT_EQ(move->rotation(), anim::Rotation::tangent);
  EXPECT_EQ(move->when().begin, 0.94);

  // Straight above: no turn, reversed rotation, the curve bends right.
  OrigamiStage up(kMonitor, 1);
  up.dismissFlight(nullptr, homeAt(0, 400), kWindow);
  EXPECT_FALSE(up.tree()[up.mirror()].animations.transform);
  const auto& m = up.tree()[up.container()].animations.move;
  EXPECT_EQ(m->rotation(), anim::Rotation::tangentReversed);
  EXPECT_EQ(m->curve().c1.x, 960 + 140);
}

TEST(OrigamiStage, FishShrinksTowardsHomeAndGrowsLeavingTheScreen) {
  OrigamiStage home(kMonitor, 1);
  home.dismissFlight(nullptr, homeAt(-500, 300), kWindow);
  double f = 0.42, delay = 0.82;
  EXPECT_NEAR(layer(home.sceneAt(delay + 0.8 * f), home.scaler()).transform.sx, 0.252, 1e-9);
  EXPECT_NEAR(layer(home.sceneAt(delay + f), home.scaler()).transform.sx, 0.18, 1e-12);
  EXPECT_EQ(home.rings().size(), 2u);
  EXPECT_NEAR(home.tree()[home.rings()[1]].animations.opacity->when.begin, delay + f - 0.06 + 0.08, 1e-12);

  OrigamiStage away(kMonitor, 1);
  away.dismissFlight(nullptr, std::nullopt, kWindow);
  // 1050 / 1600 is about 0.656 s, inside the limits, so this flight time is not clamped.
  double fa = 1050.0 / 1600;  // 960 + 90 points to the side
  double da = 0.94;  // centred at exactly half the width: leaves right, turned round
  EXPECT_EQ(away.homePoint(std::nullopt), (Point{1920 + 90, 540}));
  EXPECT_TRUE(away.tree()[away.mirror()].animations.transform);
  EXPECT_NEAR(layer(away.sceneAt(da + 0.8 * fa), away.scaler()).transform.sx, 1.12, 1e-9);
  EXPECT_TRUE(away.rings().empty());
  // The fish follows the path from the centre and fades in its last 0.1 s.
  EXPECT_EQ(layer(away.sceneAt(0.5), away.container()).position, (Point{960, 540}));
  EXPECT_NEAR(layer(away.sceneAt(da + fa), away.container()).position.x, 2010, 1e-6);
  EXPECT_EQ(layer(away.sceneAt(da + fa - 0.1), away.container()).opacity, 1);
  EXPECT_EQ(layer(away.sceneAt(da + fa), away.container()).opacity, 0);

  OrigamiStage leftWindow(kMonitor, 1);
  leftWindow.dismissFlight(nullptr, std::nullopt, {100, 100, 400, 300});
  // This window's centre is at x = 300, in the left half, so the fish leaves by the left edge,
  // again 90 points beyond it.
  EXPECT_EQ(leftWindow.homePoint(std::nullopt).x, -90);
  // A target that is not a number is no target.
  OrigamiStage nan(kMonitor, 1);
  nan.dismissFlight(nullptr, Rect{kNaN, 0, 10, 10}, kWindow);
  EXPECT_TRUE(nan.rings().empty());
}

TEST(OrigamiStage, SummonHoldsTheFishUntilTheUnfoldBeginsAndEndsOnTheFlatSheet) {
  OrigamiStage stage(kMonitor, 1);
  double total = stage.summonFlight(nullptr, homeAt(-900, 0), kWindow);
  const auto& f = stage.fold();
  const double s = 132.0 / 58.0;
  Point snout{(4 - 31) * s, (17.75 - 21) * s};
  // The flight takes 900 / 2600 = 0.346 s and the turn 0.1 s, so at 0.45 s the unfold has only
  // just begun and the sheet must still be exactly the fish.
  for (double t : {0.0, 0.2, 0.45}) {
    anim::Scene scene = stage.sceneAt(t);
    EXPECT_EQ(layer(scene, f.sheet).path.figures[0].points[0], snout) << t;
    EXPECT_EQ(layer(scene, f.eye).opacity, 1) << t;
    EXPECT_EQ(layer(scene, f.face).opacity, 0) << t;
  }
  // Mirrored on the way in from the left, facing left again 0.1 s after arriving.
  EXPECT_EQ(layer(stage.sceneAt(0.1), stage.mirror()).transform.sx, -1);
  EXPECT_EQ(layer(stage.sceneAt(0.45), stage.mirror()).transform.sx, 1);
  anim::Scene end = stage.sceneAt(total);
  EXPECT_EQ(layer(end, f.sheet).path.figures[0].points[1], (Point{-400, 250}));
  EXPECT_EQ(layer(end, f.face).opacity, 1);
  EXPECT_EQ(layer(end, f.eye).opacity, 0);
  EXPECT_EQ(layer(end, stage.container()).position, (Point{960, 540}));
  EXPECT_EQ(layer(end, stage.container()).opacity, 1);
  EXPECT_EQ(layer(end, stage.scaler()).transform, Transform2D::identity());
}

TEST(OrigamiStage, AWindowWithoutSizeGivesFiniteScenes) {
  OrigamiStage stage(kMonitor, 1);
  stage.dismissFlight(nullptr, std::nullopt, {300, 300, 0, 0});
  // The steps run through the fold and past the end of the flight at 0.82 + 0.42 = 1.24 s, into
  // the held end state.
  for (double t = 0; t < 2; t += 0.05)
    for (const auto& l : stage.sceneAt(t).layers) {
      for (const auto& fig : l.path.figures)
        for (const auto& p : fig.points) ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y)) << t;
      ASSERT_TRUE(std::isfinite(l.position.x) && std::isfinite(l.opacity)) << t;
    }
}

}  // namespace
}  // namespace quillet
