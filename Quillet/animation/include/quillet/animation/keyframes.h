// The key-frame engine: timing curves, key-frame tracks over any interpolable value, paced
// motion along a cubic curve and fades. Every value is a pure function of the time asked
// for; nothing is stepped, so a frame can be drawn for any moment in any order.
#pragma once

#include <optional>
#include <vector>

#include "quillet/animation/geometry.h"

namespace quillet::anim {

// A cubic Bézier timing curve from (0, 0) to (1, 1) with two control points. The x
// coordinates of the control points are clamped to 0…1 so that x rises; y may leave
// 0…1, and then the value overshoots.
class TimingCurve {
 public:
  TimingCurve() = default;  // linear
  TimingCurve(double x1, double y1, double x2, double y2);

  static TimingCurve linear() { return {}; }
  static TimingCurve easeIn() { return {0.42, 0, 1, 1}; }
  static TimingCurve easeOut() { return {0, 0, 0.58, 1}; }
  static TimingCurve easeInOut() { return {0.42, 0, 0.58, 1}; }
  // Shoots past the end and settles back.
  static TimingCurve overshoot() { return {0.34, 1.5, 0.64, 1.0}; }

  // The curve's y where its x equals `x` (clamped to 0…1).
  double operator()(double x) const;
  // The same curve played backwards: control points (1 − x2, 1 − y2) and (1 − x1, 1 − y1).
  TimingCurve reversed() const { return {1 - x2_, 1 - y2_, 1 - x1_, 1 - y1_}; }

  double x1() const { return x1_; }
  double y1() const { return y1_; }
  double x2() const { return x2_; }
  double y2() const { return y2_; }
  friend bool operator==(const TimingCurve&, const TimingCurve&) = default;

 private:
  double x1_ = 0, y1_ = 0, x2_ = 1, y2_ = 1;
};

// How an animation shows outside its active time: before its begin time (backwards),
// after its end (forwards), both or neither.
enum class Fill { removed, forwards, backwards, both };

// When an animation runs: begin time and duration in seconds of the scene's clock.
struct Timing {
  double begin = 0;
  double duration = 0;
  Fill fill = Fill::removed;

  // The progress 0…1 at scene time t, or nothing when the animation does not show then.
  // A duration of 0, below 0 or not finite jumps to the end at the begin time.
  std::optional<double> progress(double t) const;
};

// Finds the segment of a list of rising key times that holds progress p: the index of its
// first key and the eased fraction within it. Equal key times switch at once.
struct KeySpan {
  size_t index = 0;
  double fraction = 0;  // 0 at key index, 1 at key index + 1 (may overshoot once eased)
};
KeySpan locateKey(const std::vector<double>& keyTimes, const std::vector<TimingCurve>& timing,
                  size_t count, double p);

// A key-frame track over values of type T (double, Rgba, Path, Transform2D).
template <class T>
struct Keyframes {
  std::vector<T> values;
  std::vector<double> keyTimes;        // 0…1, one per value; empty spaces them evenly
  std::vector<TimingCurve> timing;     // one per segment; missing ones are linear
  Timing when;

  // The value at scene time t, or nothing when the track does not show then.
  std::optional<T> at(double t) const {
    if (values.empty()) return std::nullopt;
    auto p = when.progress(t);
    if (!p) return std::nullopt;
    if (values.size() == 1) return values.front();
    KeySpan s = locateKey(keyTimes, timing, values.size(), *p);
    if (s.fraction == 0) return values[s.index];
    if (s.fraction == 1) return values[s.index + 1];
    return lerp(values[s.index], values[s.index + 1], s.fraction);
  }
};

// A cubic Bézier curve from p0 to p3.
struct Cubic {
  Point p0, c1, c2, p3;
  Point at(double s) const;
  Point tangent(double s) const;  // derivative
};

// How a moving layer turns: not at all, along the tangent, or along the tangent plus half
// a turn (for a figure that faces backwards).
enum class Rotation { none, tangent, tangentReversed };

struct Pose {
  Point position;
  double angle = 0;  // radians
};

// Motion along a cubic at constant speed (paced), eased as a whole by one timing curve.
class PacedMotion {
 public:
  PacedMotion() = default;
  PacedMotion(Cubic curve, Rotation rotation, TimingCurve curveTiming, Timing when);

  std::optional<Pose> at(double t) const;
  const Cubic& curve() const { return curve_; }
  Rotation rotation() const { return rotation_; }
  const Timing& when() const { return when_; }
  double length() const { return lengths_.empty() ? 0 : lengths_.back(); }

 private:
  static constexpr int kSteps = 64;
  Cubic curve_{};
  Rotation rotation_ = Rotation::none;
  TimingCurve timing_;
  Timing when_;
  std::vector<double> lengths_;  // arc length at s = i / kSteps
};

// A fade of one opacity value to another over a duration, linear in time.
struct Fade {
  double from = 1;
  double to = 0;
  double duration = 0;  // seconds; 0 or less (or not finite) ends at once
  double at(double elapsed) const;
};

}  // namespace quillet::anim
