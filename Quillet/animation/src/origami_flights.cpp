// The two flights: fold and swim home, or swim from home and unfold.
#include <algorithm>
#include <cmath>

#include "quillet/animation/origami_stage.h"

namespace quillet {

using anim::Cubic;
using anim::Fill;
using anim::Keyframes;
using anim::PacedMotion;
using anim::Rotation;
using anim::TimingCurve;
using anim::Transform2D;

namespace {

// A flight time from a distance at a speed, within its bounds (also for a distance that
// is not a number, so every delay stays finite).
double flightTime(double distance, double speed, double lo, double hi) {
  // 800 points at 1600 per second take 0.5 s; 2000 points would take 1.25 s and are cut to the
  // upper bound.
  double f = distance / speed;
  return std::isfinite(f) ? std::clamp(f, lo, hi) : hi;
}

}  // namespace

OrigamiStage::Delays OrigamiStage::dismissFlight(std::shared_ptr<const anim::Snapshot> image,
                                                 std::optional<Rect> target, const Rect& window) {
  // An unusable target counts as none: the fish then leaves by the side, shrinks less and makes no
  // ripple.
  if (target && !target->finite()) target.reset();
  // Has to come first: it sets centre_, which homePoint reads, and the keys that play() needs.
  buildFold(std::move(image), window);
  play(keys_, false, kFoldTotal, 1, 0);

  const Point c = centre_, h = homePoint(target);
  // The flight starts just before the last fold key at 0.84, so the two motions overlap slightly.
  double delay = 0.82;
  Rotation rotation = Rotation::tangentReversed;
  if (h.x > c.x) {  // the fish swims right: turn it round first
    anim::Layer& m = tree_[mirror_];
    m.animations.transform = Keyframes<Transform2D>{
        {Transform2D::identity(), Transform2D::identity(), Transform2D::scale(-1, 1)},
        {0, 0.8 / 0.92, 1},
        {TimingCurve::linear(), TimingCurve::easeInOut()},
        {0, 0.92, Fill::both}};
    m.model.transform = Transform2D::scale(-1, 1);
    delay = 0.94;
    // Once mirrored, the head points to +x, so the plain tangent fits; unmirrored it points to -x
    // and needs the extra half turn.
    rotation = Rotation::tangent;
  }
  const double f = flightTime(std::hypot(h.x - c.x, h.y - c.y), 1600, 0.42, 0.7);
  const double sigma = h.x >= c.x ? 1 : -1;
  Cubic path{c, {c.x + 140 * sigma, c.y}, {h.x - 80 * sigma, h.y - 0.45 * (h.y - c.y)}, h};
  // Until the delay has passed this track has no value, and the container stays at its model
  // position, the window's centre.
  tree_[container_].animations.move = PacedMotion(path, rotation, TimingCurve::easeInOut(), {delay, f, Fill::forwards});

  const double k = target ? 0.18 : 0.8;
  tree_[scaler_].animations.transform = Keyframes<Transform2D>{
      {Transform2D::identity(), Transform2D::scale(1.4 * k, 1.4 * k), Transform2D::scale(k, k)},
      {0, 0.8, 1},
      {TimingCurve::easeIn(), TimingCurve::easeOut()},
      {delay, f, Fill::both}};
  tree_[scaler_].model.transform = Transform2D::scale(k, k);
  // Fades during the last 0.1 s of the flight: with f = 0.5 the fade begins at key time 0.8.
  tree_[container_].animations.opacity =
      Keyframes<double>{{1, 1, 0}, {0, std::clamp((f - 0.1) / f, 0.0, 1.0), 1}, {}, {delay, f, Fill::both}};
  tree_[container_].model.opacity = 0;
  wiggle(f, delay);

  const double arrival = delay + f;
  if (target) ripple(h, arrival - 0.06);
  // The second ring starts 0.02 after arrival and lasts 0.4, so it has ended before the second of
  // these times.
  return {arrival - 0.04, arrival + 0.45};
}

double OrigamiStage::summonFlight(std::shared_ptr<const anim::Snapshot> image, std::optional<Rect> target,
                                  const Rect& window) {
  if (target && !target->finite()) target.reset();
  buildFold(std::move(image), window);

  const Point c = centre_, s = homePoint(target);
  const double f = flightTime(std::hypot(c.x - s.x, c.y - s.y), 2600, 0.28, 0.42);
  const double sigma = c.x >= s.x ? 1 : -1;
  // Leaves home and arrives at the centre horizontally, mirroring the shape of the dismissal path.
  Cubic path{s, {s.x + 80 * sigma, s.y + 0.45 * (c.y - s.y)}, {c.x - 140 * sigma, c.y}, c};
  Rotation rotation = c.x > s.x ? Rotation::tangent : Rotation::tangentReversed;
  tree_[container_].animations.move = PacedMotion(path, rotation, TimingCurve::easeOut(), {0, f, Fill::forwards});

  const double k = target ? 0.18 : 0.8;
  tree_[scaler_].animations.transform = Keyframes<Transform2D>{
      {Transform2D::scale(k, k), Transform2D::scale(1.08, 1.08), Transform2D::identity()},
      {0, 0.85, 1},
      {TimingCurve::easeOut(), TimingCurve::easeInOut()},
      {0, f, Fill::both}};
  tree_[scaler_].model.transform = Transform2D::identity();
  // Fades in over 0.06 s, which for f = 0.3 is key time 0.2.
  tree_[container_].animations.opacity = Keyframes<double>{{0, 1, 1}, {0, std::min(0.06 / f, 1.0), 1}, {}, {0, f, Fill::both}};
  tree_[container_].model.opacity = 1;
  wiggle(f, 0);

  double extra = 0;
  if (c.x > s.x) {  // it swam right, turned round: face left again after arriving
    anim::Layer& m = tree_[mirror_];
    m.animations.transform = Keyframes<Transform2D>{
        {Transform2D::scale(-1, 1), Transform2D::scale(-1, 1), Transform2D::identity()},
        {0, f / (f + 0.1), 1},
        {TimingCurve::linear(), TimingCurve::easeInOut()},
        {0, f + 0.1, Fill::both}};
    m.model.transform = Transform2D::identity();
    extra = 0.1;
  }
  std::vector<Key> backwards;
  for (const Key& key : keys_) backwards.push_back(key.reversed(kFoldTotal));
  // The reversed flag makes the first keys hold during the flight, so the sheet is already a fish
  // before it unfolds.
  play(backwards, true, kFoldTotal, 0.72, f + extra);
  // The time at which the unfolding ends, counted from the start of the flight.
  return f + extra + kFoldTotal * 0.72;
}

}  // namespace quillet
