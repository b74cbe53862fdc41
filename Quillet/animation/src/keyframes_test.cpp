/*
 * Checks the easing solver, key lookup and fills, morphing, paced motion, path trimming and fades,
 * using numbers that can be worked out by hand. The curve tests compare against a separate
 * bisection solver; the others mostly build a small animation and sample it before, during and
 * after its run. Non-finite and degenerate inputs are sampled too, since they have defined results
 * of their own.
 */
#include "quillet/animation/keyframes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillet::anim {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// y at x by brute force: the curve's x rises, so scan s finely.
double bruteForce(double x1, double y1, double x2, double y2, double x) {
  auto coord = [](double p1, double p2, double s) {
    double u = 1 - s;
    return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
  };
  // Plain bisection, with no Newton step, so a mistake in the solver under test is not repeated
  // here.
  double lo = 0, hi = 1;
  for (int i = 0; i < 200; ++i) {
    double mid = (lo + hi) / 2;
    (coord(x1, x2, mid) < x ? lo : hi) = mid;
  }
  return coord(y1, y2, (lo + hi) / 2);
}

TEST(TimingCurve, SolvesForXOnEveryNamedCurveAndWhereTheSlopeVanishes) {
  struct Case {
    const char* name;
    double x1, y1, x2, y2;
  } cases[] = {
      {"linear", 0, 0, 1, 1},        {"ease in", 0.42, 0, 1, 1},      {"ease out", 0, 0, 0.58, 1},
      {"ease in-out", 0.42, 0, 0.58, 1}, {"overshoot", 0.34, 1.5, 0.64, 1.0},
      // dx/ds is 0 at s = 0.5 (x = 0.5): Newton's first step has no slope to follow.
      {"flat middle", 1, 0, 0, 1},   {"steep ends", 0, 1, 1, 0},
  };
  for (const auto& c : cases) {
    TimingCurve curve(c.x1, c.y1, c.x2, c.y2);
    for (int i = 0; i <= 40; ++i) {
      double x = i / 40.0;
      EXPECT_NEAR(curve(x), bruteForce(c.x1, c.y1, c.x2, c.y2, x), 1e-5) << c.name << " at " << x;
    }
  }
  // x(0.5) = 3 · 0.25 · 0.5 + 0.125 = 0.5, so the first guess s = x already solves the equation,
  // and y comes to 0.5 in the same way.
  EXPECT_NEAR(TimingCurve(1, 0, 0, 1)(0.5), 0.5, 1e-9);
  EXPECT_NEAR(TimingCurve::linear()(0.3), 0.3, 1e-9);
}

TEST(TimingCurve, OvershootsAndClampsItsInputAndControlXs) {
  double peak = 0;
  for (double x = 0; x <= 1; x += 0.01) peak = std::max(peak, TimingCurve::overshoot()(x));
  // Control x values are clamped but y values are not, so the result may pass 1 before it settles.
  EXPECT_GT(peak, 1.05);
  EXPECT_EQ(TimingCurve::easeIn()(-3), 0);
  EXPECT_EQ(TimingCurve::easeIn()(7), 1);
  EXPECT_EQ(TimingCurve::easeIn()(kNaN), 0);
  // The x controls clamp to 0 and 1, which makes x(s) and y(s) the same polynomial, so the curve
  // returns its input.
  TimingCurve wild(-2, 0, 5, 1);
  EXPECT_EQ(wild.x1(), 0);
  EXPECT_EQ(wild.x2(), 1);
  EXPECT_NEAR(wild(0.25), bruteForce(0, 0, 1, 1, 0.25), 1e-9);
  // Each unusable control takes its linear default, and an infinite x2 becomes 1 rather than 0.
  TimingCurve notNumbers(kNaN, kNaN, kInf, kNaN);
  EXPECT_NEAR(notNumbers(0.4), 0.4, 1e-6);
}

TEST(TimingCurve, ReversedMirrorsThroughTheCentre) {
  TimingCurve in = TimingCurve::easeIn();
  // Mirroring swaps the two controls and subtracts them from 1: (0.42, 0, 1, 1) becomes (0, 0,
  // 0.58, 1).
  EXPECT_NEAR(in.reversed().x1(), 0, 1e-12);
  EXPECT_NEAR(in.reversed().y1(), 0, 1e-12);
  EXPECT_NEAR(in.reversed().x2(), 0.58, 1e-12);
  EXPECT_NEAR(in.reversed().y2(), 1, 1e-12);
  for (double x = 0.1; x < 1; x += 0.2) EXPECT_NEAR(in.reversed()(x), 1 - in(1 - x), 1e-6);
}

TEST(Keyframes, InterpolatesEasedSegmentsAndHoldsOutsideByFill) {
  // The run lasts from 1 to 3. At t = 1.5 progress is 0.25, halfway through the first segment,
  // hence 5; at t = 2.5 it is 0.75, halfway through the second, where easeIn applies.
  Keyframes<double> k{{0, 10, 20}, {0, 0.5, 1}, {TimingCurve::linear(), TimingCurve::easeIn()}, {1, 2, Fill::removed}};
  EXPECT_FALSE(k.at(0.5));
  EXPECT_DOUBLE_EQ(*k.at(1), 0);
  EXPECT_DOUBLE_EQ(*k.at(1.5), 5);
  EXPECT_NEAR(*k.at(2.5), 10 + 10 * TimingCurve::easeIn()(0.5), 1e-9);
  // The end time itself is already outside the run, so a removed animation has no value there.
  EXPECT_FALSE(k.at(3));
  k.when.fill = Fill::both;
  EXPECT_DOUBLE_EQ(*k.at(0), 0);
  EXPECT_DOUBLE_EQ(*k.at(9), 20);
  k.when.fill = Fill::forwards;
  EXPECT_FALSE(k.at(0));
  EXPECT_DOUBLE_EQ(*k.at(9), 20);
  k.when.fill = Fill::backwards;
  EXPECT_DOUBLE_EQ(*k.at(0), 0);
  EXPECT_FALSE(k.at(9));
  // No key times: evenly spaced.
  Keyframes<double> even{{0, 1, 0, 1}, {}, {}, {0, 3, Fill::both}};
  // Progress 0.5 lies midway between the keys at 1/3 and 2/3, where the value falls from 1 to 0.
  EXPECT_DOUBLE_EQ(*even.at(1.5), 0.5);
}

TEST(Keyframes, EqualKeyTimesSwitchAtOnce) {
  Keyframes<double> k{{1, 1, 0, 0}, {0, 0.5, 0.5, 1}, {}, {0, 1, Fill::both}};
  EXPECT_DOUBLE_EQ(*k.at(0.4999999), 1);
  // At 0.5 the lookup takes the last key at or before it, the second of the equal pair, so the new
  // value holds from exactly that time.
  EXPECT_DOUBLE_EQ(*k.at(0.5), 0);
  // With both keys at 0.3 there is no segment to cross: earlier times take the first colour, and
  // 0.3 already counts as the last key.
  Keyframes<Rgba> c{{Rgba{1, 0, 0, 1}, Rgba{0, 0, 1, 1}}, {0.3, 0.3}, {}, {0, 1, Fill::both}};
  EXPECT_EQ(*c.at(0.29), (Rgba{1, 0, 0, 1}));
  EXPECT_EQ(*c.at(0.3), (Rgba{0, 0, 1, 1}));
}

// Such a run never expires, so even Fill::removed still gives the last value at t = 100.
TEST(Keyframes, ADurationThatIsNotPositiveGivesTheFinalValueFromTheBeginTime) {
  for (double d : {0.0, -1.0, kNaN, kInf}) {
    Keyframes<double> k{{3, 4, 5}, {}, {}, {2, d, Fill::removed}};
    EXPECT_FALSE(k.at(1.9)) << d;
    EXPECT_DOUBLE_EQ(*k.at(2), 5) << d;
    EXPECT_DOUBLE_EQ(*k.at(100), 5) << d;
  }
  // Without a finite begin time there is no before or after, so not even Fill::both yields a
  // value.
  Keyframes<double> k{{3, 4}, {}, {}, {kNaN, 1, Fill::both}};
  EXPECT_FALSE(k.at(0));
  Keyframes<double> empty{{}, {}, {}, {0, 1, Fill::both}};
  EXPECT_FALSE(empty.at(0.5));
}

TEST(Keyframes, PathsMorphPointByPointAndMayOvershoot) {
  Path a = Path::polygon({{0, 0}, {10, 0}, {10, 10}});
  Path b = Path::polygon({{0, 0}, {20, 0}, {20, 20}});
  Keyframes<Path> k{{a, b}, {0, 1}, {TimingCurve::overshoot()}, {0, 1, Fill::both}};
  double widest = 0;
  for (double t = 0; t <= 1; t += 0.02) widest = std::max(widest, k.at(t)->figures[0].points[1].x);
  // The point travels from 10 to 20, so passing 20.5 needs an eased fraction above 1.05.
  EXPECT_GT(widest, 20.5);
  EXPECT_EQ(*k.at(1), b);
  // Paths of different shapes cannot morph: they switch halfway.
  Path c = Path::polygon({{0, 0}, {1, 1}});
  Keyframes<Path> s{{a, c}, {0, 1}, {}, {0, 1, Fill::both}};
  EXPECT_EQ(*s.at(0.49), a);
  EXPECT_EQ(*s.at(0.5), c);
}

TEST(Keyframes, TransformsInterpolateByParts) {
  Transform2D from{0, 0, 1, 1, 0}, to{10, -4, -1, 2, 1};
  Keyframes<Transform2D> k{{from, to}, {}, {}, {0, 1, Fill::both}};
  Transform2D mid = *k.at(0.5);
  // Position, scales and rotation are blended one by one, not as matrices: a mirror flip from 1 to
  // -1 passes through a scale of 0.
  EXPECT_EQ(mid, (Transform2D{5, -2, 0, 1.5, 0.5}));
  // Scale comes first, then rotation, then translation: (1, 0) becomes (-1, 0), turns to (-cos 1,
  // -sin 1) and moves by (10, -4).
  Point p = to.matrix().apply(Point{1, 0});
  EXPECT_NEAR(p.x, 10 - std::cos(1), 1e-12);
  EXPECT_NEAR(p.y, -4 - std::sin(1), 1e-12);
}

TEST(PacedMotion, MovesAtConstantSpeedAlongTheCurveAndTurnsWithIt) {
  // Control points bunched at the start: unpaced, the point would crawl and then race.
  Cubic curve{{0, 0}, {1, 0}, {2, 0}, {300, 0}};
  PacedMotion m(curve, Rotation::tangent, TimingCurve::linear(), {1, 1, Fill::forwards});
  EXPECT_FALSE(m.at(0.5));
  EXPECT_NEAR(m.length(), 300, 1e-6);
  for (double t = 1; t <= 2.0001; t += 0.1) EXPECT_NEAR(m.at(t)->position.x, 300 * (t - 1), 1.5) << t;
  EXPECT_NEAR(m.at(1.5)->angle, 0, 1e-9);
  EXPECT_NEAR(m.at(5)->position.x, 300, 1e-9);

  Cubic left{{0, 0}, {-50, 0}, {-100, 50}, {-100, 100}};
  PacedMotion back(left, Rotation::tangentReversed, TimingCurve::easeInOut(), {0, 1, Fill::both});
  EXPECT_NEAR(back.at(0)->angle, 2 * M_PI, 1e-9);  // swimming left, turned half round: upright
  PacedMotion ahead(left, Rotation::tangent, TimingCurve::easeInOut(), {0, 1, Fill::both});
  // The last control point lies straight below the end, so the tangent there is (0, 50) before
  // scaling and the angle is a quarter turn.
  EXPECT_NEAR(ahead.at(1)->angle, M_PI / 2, 1e-9);
  PacedMotion still(left, Rotation::none, TimingCurve::easeInOut(), {0, 1, Fill::both});
  EXPECT_EQ(still.at(0.7)->angle, 0);
}

TEST(PacedMotion, APathOfNoLengthStaysPut) {
  Cubic dot{{5, 7}, {5, 7}, {5, 7}, {5, 7}};
  PacedMotion m(dot, Rotation::tangent, TimingCurve::easeOut(), {0, 1, Fill::both});
  for (double t : {0.0, 0.3, 1.0, 4.0}) {
    auto pose = m.at(t);
    ASSERT_TRUE(pose);
    EXPECT_EQ(pose->position, (Point{5, 7}));
    EXPECT_EQ(pose->angle, 0);
  }
  // 0 · NaN is NaN, so every sampled x is unusable and each step counts as 0. The length stays 0
  // and the motion rests at its first point.
  Cubic broken{{0, 0}, {kNaN, 0}, {1, 1}, {2, 2}};
  PacedMotion n(broken, Rotation::tangent, TimingCurve::easeOut(), {0, 1, Fill::both});
  ASSERT_TRUE(n.at(0.5));
}

TEST(Path, StrokeEndRunsOverTheWholeLengthOfEveryFigure) {
  Path p;
  p.figures.push_back({Figure::Kind::polyline, {{0, 0}, {10, 0}}, false});               // 10
  p.figures.push_back({Figure::Kind::polyline, {{0, 5}, {0, 15}, {10, 15}}, false});     // 20
  p.figures.push_back({Figure::Kind::polyline, {{20, 0}, {30, 0}, {30, 10}}, true});     // 34.14
  // The closed figure also counts its closing edge from (30, 10) back to (20, 0), which is 10√2
  // long.
  double total = 30 + 20 + 10 * std::sqrt(2.0);
  EXPECT_NEAR(p.length(), total, 1e-9);
  EXPECT_TRUE(p.trimmed(0).figures.empty());
  EXPECT_TRUE(p.trimmed(kNaN) == p);
  EXPECT_EQ(p.trimmed(1), p);
  // A length of 20 uses up the first figure and 10 of the second, ending exactly on its corner
  // without repeating that point.
  Path third = p.trimmed(20 / total);
  ASSERT_EQ(third.figures.size(), 2u);
  EXPECT_EQ(third.figures[1].points, (std::vector<Point>{{0, 5}, {0, 15}}));
  // 45 leaves 15 for the third figure: 10 along the bottom and 5 up the side. The closing edge is
  // not reached, so the figure stays open.
  Path most = p.trimmed((30 + 15) / total);
  ASSERT_EQ(most.figures.size(), 3u);
  EXPECT_FALSE(most.figures[2].closed);
  EXPECT_EQ(most.figures[2].points.back(), (Point{30, 5}));
  EXPECT_TRUE(Path{}.trimmed(0.5).figures.empty());
}

TEST(Fade, IsLinearAndEndsAtOnceWithoutADuration) {
  Fade f{1, 0, 0.14};
  EXPECT_EQ(f.at(-1), 1);
  EXPECT_NEAR(f.at(0.07), 0.5, 1e-12);
  EXPECT_EQ(f.at(0.14), 0);
  // With no duration the end value holds at once, even at elapsed 0.
  EXPECT_EQ((Fade{0, 1, 0}).at(0), 1);
  EXPECT_EQ((Fade{0, 1, kNaN}).at(0), 1);
}

}  // namespace
}  // namespace quillet::anim
