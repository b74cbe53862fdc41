/*
 * Turns a time into an animated value. Timing::progress maps time to a fraction of the run,
 * locateKey maps that fraction to a segment and an eased position in it, and TimingCurve does the
 * easing. PacedMotion sends the same fraction through a table of arc lengths, built once in its
 * constructor, so that the eased fraction measures distance along the cubic. An empty optional
 * means that the animation has no value at that time.
 */
#include "quillet/animation/keyframes.h"

#include <algorithm>
#include <cmath>

namespace quillet::anim {

namespace {

// Infinity gives 0 just as NaN does, so positive infinity does not become 1.
double clamp01(double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; }
double finiteOr(double v, double fallback) { return std::isfinite(v) ? v : fallback; }

// One coordinate of a cubic from 0 to 1 with inner control values p1 and p2.
double bezier(double p1, double p2, double s) {
  double u = 1 - s;
  return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
}
double bezierSlope(double p1, double p2, double s) {
  double u = 1 - s;
  return 3 * u * u * p1 + 6 * u * s * (p2 - p1) + 3 * s * s * (1 - p2);
}

}  // namespace

// Only the x controls are clamped; free y controls let a curve overshoot. An x2 that is not finite
// becomes 1, not 0, so four unusable numbers give (0, 0, 1, 1), the straight line.
TimingCurve::TimingCurve(double x1, double y1, double x2, double y2)
    : x1_(clamp01(x1)), y1_(finiteOr(y1, 0)), x2_(std::isfinite(x2) ? std::clamp(x2, 0.0, 1.0) : 1.0),
      y2_(finiteOr(y2, 1)) {}

double TimingCurve::operator()(double x) const {
  x = clamp01(x);
  if (x == 0 || x == 1) return x;
  // Newton's method on x(s) = x, falling back to bisection where the slope vanishes or
  // an iterate leaves 0…1. x(s) rises monotonically because both x controls lie in 0…1.
  double s = x;
  bool solved = false;
  for (int i = 0; i < 8; ++i) {
    double err = bezier(x1_, x2_, s) - x;
    if (std::abs(err) < 1e-12) {
      solved = true;
      break;
    }
    double slope = bezierSlope(x1_, x2_, s);
    if (std::abs(slope) < 1e-6) break;
    double next = s - err / slope;
    // Written as a negation so that a NaN iterate also leaves for bisection.
    if (!(next >= 0 && next <= 1)) break;
    s = next;
  }
  if (!solved) {
    double lo = 0, hi = 1;
    s = x;
    for (int i = 0; i < 100; ++i) {
      double v = bezier(x1_, x2_, s);
      if (std::abs(v - x) < 1e-15) break;
      (v < x ? lo : hi) = s;
      s = (lo + hi) / 2;
    }
  }
  return bezier(y1_, y2_, s);
}

std::optional<double> Timing::progress(double t) const {
  if (!std::isfinite(t) || !std::isfinite(begin)) return std::nullopt;
  // The negation also catches NaN. An instant timing gives 1 from begin onwards, whatever the
  // fill.
  bool instant = !(duration > 0) || !std::isfinite(duration);
  if (t < begin) {
    if (fill == Fill::backwards || fill == Fill::both) return 0.0;
    return std::nullopt;
  }
  // The end is exclusive: with begin 1 and duration 2, t = 2.5 gives 0.75, but t = 3 gives 1 or
  // nothing, depending on the fill.
  if (instant || t >= begin + duration) {
    if (instant || fill == Fill::forwards || fill == Fill::both) return 1.0;
    return std::nullopt;
  }
  return (t - begin) / duration;
}

KeySpan locateKey(const std::vector<double>& keyTimes, const std::vector<TimingCurve>& timing,
                  size_t count, double p) {
  if (count < 2) return {0, 0};
  // Key times count only when there is one per key; otherwise keys are spread evenly, four of them
  // at 0, 1/3, 2/3 and 1.
  bool given = keyTimes.size() == count;
  auto key = [&](size_t i) { return given ? keyTimes[i] : double(i) / double(count - 1); };
  if (p >= key(count - 1)) return {count - 2, 1};
  if (!(p > key(0))) return {0, 0};
  // The last segment whose first key is at or before p: equal key times switch at once.
  size_t i = 0;
  for (size_t k = 1; k + 1 < count; ++k)
    if (key(k) <= p) i = k;
  double span = key(i + 1) - key(i);
  // With ascending key times the chosen segment has width; this catches unordered or non-finite
  // ones before the division.
  if (!(span > 0) || !std::isfinite(span)) return {i, 1};
  double u = (p - key(i)) / span;
  TimingCurve curve = i < timing.size() ? timing[i] : TimingCurve::linear();
  return {i, curve(u)};
}

Point Cubic::at(double s) const {
  double u = 1 - s;
  double a = u * u * u, b = 3 * u * u * s, c = 3 * u * s * s, d = s * s * s;
  return {a * p0.x + b * c1.x + c * c2.x + d * p3.x, a * p0.y + b * c1.y + c * c2.y + d * p3.y};
}

Point Cubic::tangent(double s) const {
  double u = 1 - s;
  double a = 3 * u * u, b = 6 * u * s, c = 3 * s * s;
  return {a * (c1.x - p0.x) + b * (c2.x - c1.x) + c * (p3.x - c2.x),
          a * (c1.y - p0.y) + b * (c2.y - c1.y) + c * (p3.y - c2.y)};
}

PacedMotion::PacedMotion(Cubic curve, Rotation rotation, TimingCurve curveTiming, Timing when)
    : curve_(curve), rotation_(rotation), timing_(curveTiming), when_(when) {
  lengths_.resize(kSteps + 1, 0.0);
  Point prev = curve_.at(0);
  for (int i = 1; i <= kSteps; ++i) {
    Point p = curve_.at(double(i) / kSteps);
    double step = std::hypot(p.x - prev.x, p.y - prev.y);
    // A step that is not finite adds nothing, so the table never decreases, which the binary
    // search in at() relies on.
    lengths_[i] = lengths_[i - 1] + (std::isfinite(step) ? step : 0.0);
    prev = p;
  }
}

std::optional<Pose> PacedMotion::at(double t) const {
  auto p = when_.progress(t);
  if (!p) return std::nullopt;
  double total = length();
  if (!(total > 0)) return Pose{curve_.p0, 0};  // a path of no length: stay put, unturned
  // Paced: equal times cover equal lengths. The eased fraction stays on the curve.
  double target = std::clamp(timing_(*p), 0.0, 1.0) * total;
  auto it = std::lower_bound(lengths_.begin(), lengths_.end(), target);
  // A target of 0 finds entry 0, which has no predecessor; starting at 1 keeps hi - 1 valid.
  size_t hi = std::clamp<size_t>(size_t(it - lengths_.begin()), 1, kSteps);
  double l0 = lengths_[hi - 1], l1 = lengths_[hi];
  double f = l1 > l0 ? (target - l0) / (l1 - l0) : 0;
  // Interpolates between table entries: hi = 3 and f = 0.25 give s = 2.25 / kSteps.
  double s = (double(hi - 1) + f) / kSteps;
  Pose pose{curve_.at(s), 0};
  if (rotation_ != Rotation::none) {
    Point d = curve_.tangent(s);
    if (std::hypot(d.x, d.y) < 1e-9) {  // a control point on the end: look a little further
      Point a = curve_.at(std::max(0.0, s - 1e-3)), b = curve_.at(std::min(1.0, s + 1e-3));
      d = {b.x - a.x, b.y - a.y};
    }
    pose.angle = std::atan2(d.y, d.x) + (rotation_ == Rotation::tangentReversed ? M_PI : 0.0);
  }
  return pose;
}

double Fade::at(double elapsed) const {
  // A NaN elapsed time fails the comparison too and yields the final value.
  if (!(duration > 0) || !std::isfinite(duration) || !(elapsed < duration)) return to;
  if (!(elapsed > 0)) return from;
  return lerp(from, to, elapsed / duration);
}

}  // namespace quillet::anim
