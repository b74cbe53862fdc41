/*
 * Holds the parts that the fold and the flights share: coordinate conversion, storing and playing
 * timeline keys, the swimming wiggle and the arrival ripple. addKey stretches each track over the
 * whole fold, Key::reversed mirrors it in time, and play() turns the keys into layer animations.
 * The constructor must have built the nested groups first, because the other methods address
 * layers by those indices.
 */
#include "quillet/animation/origami_stage.h"

#include <algorithm>
#include <cmath>

#include "quillet/base/preferences.h"

namespace quillet {

using anim::Fill;
using anim::Keyframes;
using anim::LayerKind;
using anim::Path;
using anim::Rgba;
using anim::TimingCurve;
using anim::Transform2D;

namespace {

constexpr double kSwing = 11.0 * M_PI / 180.0;

template <class T>
std::vector<T> reversedList(const std::vector<T>& v) {
  return {v.rbegin(), v.rend()};
}

}  // namespace

OrigamiColours OrigamiColours::application() {
  auto rgba = [](const RgbaColor& c) { return Rgba{c.red, c.green, c.blue, c.alpha}; };
  return {rgba(Preferences::backgroundColor), rgba(Preferences::accentColor)};
}

size_t OrigamiStage::Key::count() const {
  return std::visit([](const auto& v) { return v.size(); }, values);
}

// Values, times and curves are all turned round. With a total of 0.84, times 0, 0.2, 0.84 become
// 0, 0.64, 0.84, and each curve is mirrored so that the motion retraces itself.
OrigamiStage::Key OrigamiStage::Key::reversed(double total) const {
  Key out = *this;
  std::visit([](auto& v) { v = reversedList(v); }, out.values);
  out.times.clear();
  for (auto it = times.rbegin(); it != times.rend(); ++it) out.times.push_back(total - *it);
  out.timing.clear();
  for (auto it = timing.rbegin(); it != timing.rend(); ++it) out.timing.push_back(it->reversed());
  return out;
}

// The groups are nested from container to popper, so travel, size, wiggle, mirroring and pop each
// have a layer of their own and combine without overwriting one another. A scale that is not
// finite and positive becomes 1.
OrigamiStage::OrigamiStage(const Rect& monitor, double scale, OrigamiColours colours)
    : screenFrame_(monitor), scale_(std::isfinite(scale) && scale > 0 ? scale : 1), colours_(colours) {
  container_ = tree_.add(LayerKind::group, 0);
  scaler_ = tree_.add(LayerKind::group, container_);
  wiggler_ = tree_.add(LayerKind::group, scaler_);
  mirror_ = tree_.add(LayerKind::group, wiggler_);
  popper_ = tree_.add(LayerKind::group, mirror_);
}

// Flips y as well as shifting: on a monitor at 0 with height 1080, a rectangle with y = 100 and
// height 50 gets y = 930.
OrigamiStage::Rect OrigamiStage::toOverlay(const Rect& d) const {
  return {d.x - screenFrame_.x, screenFrame_.y + screenFrame_.height - (d.y + d.height), d.width, d.height};
}

OrigamiStage::Point OrigamiStage::homePoint(const std::optional<Rect>& target) const {
  if (target && target->finite()) {
    Rect r = toOverlay(*target);
    return {r.midX(), r.midY()};
  }
  // Without a target, home lies 90 points outside the nearer side at the window's height. This
  // reads centre_, so buildFold must have run.
  double x = centre_.x < 0.5 * width() ? -90.0 : width() + 90.0;
  return {x, centre_.y};
}

void OrigamiStage::addKey(Key key) {
  size_t n = key.count();
  // A key without values, or whose times do not match them one to one, is dropped silently.
  if (n == 0 || key.times.size() != n) return;
  // No curves means linear everywhere; a missing curve is linear too.
  key.timing.resize(n - 1, TimingCurve::linear());
  auto extend = [&](bool front) {
    std::visit(
        [&](auto& v) {
          if (front)
            v.insert(v.begin(), v.front());
          else
            v.push_back(v.back());
        },
        key.values);
  };
  // Holds the first value from 0, and below the last value to the end. Tracks that all span the
  // full fold can share one Timing and be reversed: times 0.02 and 0.11 become 0, 0.02, 0.11 and
  // the total.
  if (key.times.front() > 0) {
    extend(true);
    key.times.insert(key.times.begin(), 0.0);
    key.timing.insert(key.timing.begin(), TimingCurve::linear());
  }
  if (key.times.back() < kFoldTotal) {
    extend(false);
    key.times.push_back(kFoldTotal);
    key.timing.push_back(TimingCurve::linear());
  }
  keys_.push_back(std::move(key));
}

void OrigamiStage::play(const std::vector<Key>& keys, bool reversed, double span, double speed, double delay) {
  if (keys.empty()) return;
  // speed multiplies the duration, so 0.72 plays faster than 1.
  double duration = span * speed;
  // A delayed forward run leaves the model values in place until it begins; a reversed one shows
  // its first key from the outset.
  anim::Timing when{delay, duration, reversed || !(delay > 0) ? Fill::both : Fill::forwards};
  for (const Key& key : keys) {
    std::vector<double> keyTimes;
    for (double t : key.times) {
      // Equals t / span, whatever the speed: 0.42 of 0.84 is key time 0.5.
      double k = duration > 0 ? t * speed / duration : 1.0;
      keyTimes.push_back(std::isfinite(k) ? std::clamp(k, 0.0, 1.0) : 1.0);
    }
    anim::Layer& layer = tree_[key.layer];
    auto track = [&](auto& slot, const auto& values, auto& model) {
      using T = typename std::decay_t<decltype(values)>::value_type;
      if (values.empty()) return;
      slot = Keyframes<T>{values, keyTimes, key.timing, when};
      // The model takes the last value, so the layer rests there once the track no longer applies.
      model = values.back();
    };
    auto& a = layer.animations;
    auto& m = layer.model;
    // The type of the values picks the branch and the key path picks the slot; a pair that does
    // not fit is ignored.
    std::visit(
        [&](const auto& values) {
          using V = std::decay_t<decltype(values)>;
          if constexpr (std::is_same_v<V, std::vector<double>>) {
            switch (key.keyPath) {
              case KeyPath::opacity: track(a.opacity, values, m.opacity); break;
              case KeyPath::shadowOpacity: track(a.shadowOpacity, values, m.shadowOpacity); break;
              case KeyPath::lineWidth: track(a.lineWidth, values, m.lineWidth); break;
              case KeyPath::strokeEnd: track(a.strokeEnd, values, m.strokeEnd); break;
              default: break;
            }
          } else if constexpr (std::is_same_v<V, std::vector<Rgba>>) {
            if (key.keyPath == KeyPath::fillColor) track(a.fill, values, m.fill);
          } else if constexpr (std::is_same_v<V, std::vector<Path>>) {
            if (key.keyPath == KeyPath::path) track(a.path, values, m.path);
            if (key.keyPath == KeyPath::shadowPath) track(a.shadowPath, values, m.shadowPath);
          } else {
            if (key.keyPath == KeyPath::transform) track(a.transform, values, m.transform);
          }
        },
        key.values);
  }
}

void OrigamiStage::wiggle(double duration, double delay) {
  double q = duration / 0.12;
  // One swing per 0.12 s: 0.5 s gives 4, while 0.3 s gives 2 and is raised to 3. The cap comes
  // before the conversion, so a huge quotient cannot overflow int.
  int n = std::isfinite(q) && q > 0 ? int(std::min(q, 1000.0)) : 0;
  int m = n >= 4 ? n : 3;
  std::vector<double> values{0};
  for (int i = 0; i < m; ++i) values.push_back(i % 2 == 0 ? kSwing : -kSwing);
  values.push_back(0);
  std::vector<double> times;
  // The m swings plus a zero at each end give m + 2 evenly spaced keys; m = 4 puts them at 0, 0.2,
  // 0.4, 0.6, 0.8 and 1.
  for (int k = 0; k <= m + 1; ++k) times.push_back(double(k) / double(m + 1));
  anim::Layer& w = tree_[wiggler_];
  w.animations.rotationZ = Keyframes<double>{values, times, {}, {delay, duration, delay > 0 ? Fill::forwards : Fill::both}};
  w.model.transform.rotation = 0;
}

void OrigamiStage::ripple(Point at, double delay) {
  for (int k = 0; k < 2; ++k) {
    // Attached to layer 0 and not to the container, so the rings neither travel nor fade with the
    // fish.
    int ring = tree_.add(LayerKind::shape, 0);
    rings_.push_back(ring);
    anim::Layer& l = tree_[ring];
    l.model.bounds = {0, 0, 24, 24};
    l.model.path = Path::ellipse({0, 0, 24, 24});
    l.model.fill = {};
    l.model.stroke = colours_.ink;
    l.model.lineWidth = 1.5;
    l.model.position = at;
    // Keeps a delayed ring invisible until its opacity track begins at 0.9.
    l.model.opacity = 0;
    // The second ring follows 0.08 s after the first.
    double offset = delay + 0.08 * k;
    anim::Timing when{offset, 0.4, offset > 0 ? Fill::forwards : Fill::both};
    l.animations.transform =
        Keyframes<Transform2D>{{Transform2D::scale(0.3, 0.3), Transform2D::scale(1.9, 1.9)}, {0, 1}, {TimingCurve::easeOut()}, when};
    l.animations.opacity = Keyframes<double>{{0.9, 0}, {0, 1}, {TimingCurve::easeIn()}, when};
    l.model.transform = Transform2D::scale(1.9, 1.9);
    l.model.opacity = 0;
  }
}

}  // namespace quillet
