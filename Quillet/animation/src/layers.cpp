/*
 * Samples a tree of layers at a given time. LayerTree::at asks each layer for its state, and
 * Layer::at starts from the model values and overwrites those whose track has a value then. Layers
 * refer to each other by index, so the sampled scene keeps the order of the tree.
 */
#include "quillet/animation/layers.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quillet::anim {

std::shared_ptr<Snapshot> Snapshot::filled(int width, int height, const Rgba& colour) {
  auto s = std::make_shared<Snapshot>();
  if (width <= 0 || height <= 0) return s;
  s->width = width;
  s->height = height;
  s->stride = width * 4;
  s->pixels.resize(size_t(s->stride) * size_t(height));
  // Colour channels are multiplied by alpha: red 1 at alpha 0.5 is stored as 128.
  auto channel = [&](double v) { return uint32_t(std::lround(std::clamp(v * colour.a, 0.0, 1.0) * 255)); };
  uint32_t a = uint32_t(std::lround(std::clamp(colour.a, 0.0, 1.0) * 255));
  uint32_t px = (a << 24) | (channel(colour.r) << 16) | (channel(colour.g) << 8) | channel(colour.b);
  for (size_t i = 0; i < s->pixels.size(); i += 4) std::memcpy(&s->pixels[i], &px, 4);
  return s;
}

Affine LayerState::toParent() const {
  double ax = bounds.x + anchor.x * bounds.width;
  // The matrices in the product apply from right to left: the anchor goes to the origin, then come
  // transform, rotation and position.
  double ay = bounds.y + anchor.y * bounds.height;
  return Affine::translation(position.x, position.y) * Affine::rotation(angle) * transform.matrix() *
         Affine::translation(-ax, -ay);
}

namespace {

template <class T>
void take(const std::optional<Keyframes<T>>& track, double t, T& into) {
  if (!track) return;
  if (auto v = track->at(t)) into = std::move(*v);
}

}  // namespace

LayerState Layer::at(double t) const {
  LayerState s = model;
  const LayerAnimations& a = animations;
  if (a.move)
    if (auto pose = a.move->at(t)) {
      s.position = pose->position;
      s.angle = pose->angle;
    }
  take(a.transform, t, s.transform);
  // Must follow the transform track, which replaces the whole transform, rotation included.
  take(a.rotationZ, t, s.transform.rotation);
  take(a.opacity, t, s.opacity);
  take(a.path, t, s.path);
  take(a.shadowPath, t, s.shadowPath);
  take(a.fill, t, s.fill);
  take(a.lineWidth, t, s.lineWidth);
  take(a.strokeEnd, t, s.strokeEnd);
  take(a.shadowOpacity, t, s.shadowOpacity);
  return s;
}

int LayerTree::add(LayerKind kind, int parent) {
  int index = int(layers_.size());
  layers_.emplace_back();
  layers_.back().model.kind = kind;
  // A negative parent leaves the layer unattached, as a mask needs.
  if (parent >= 0) layers_.at(size_t(parent)).model.sublayers.push_back(index);
  return index;
}

Scene LayerTree::at(double t) const {
  Scene scene;
  scene.layers.reserve(layers_.size());
  for (const auto& layer : layers_) scene.layers.push_back(layer.at(t));
  return scene;
}

}  // namespace quillet::anim
