// A small tree of layers (groups, shapes and images) whose properties carry key-frame
// animations. Evaluating the tree at a time gives a Scene: every layer's properties at
// that moment, ready to draw. Layer space is y-up, like the overlay it is drawn in.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quillet/animation/keyframes.h"

namespace quillet::anim {

// A picture of a window: premultiplied 32-bit ARGB pixels in native byte order, rows of
// `stride` bytes, top row first. The scene treats it as an opaque image of its size; only
// the renderer reads the pixels.
struct Snapshot {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<uint8_t> pixels;

  // A picture filled with one colour, for tests and plain paper.
  static std::shared_ptr<Snapshot> filled(int width, int height, const Rgba& colour);
  bool usable() const {
    return width > 0 && height > 0 && stride >= width * 4 &&
           pixels.size() >= size_t(stride) * size_t(height);
  }
};

enum class LayerKind { group, shape, image };

// What a layer is at one moment.
struct LayerState {
  LayerKind kind = LayerKind::group;
  // Geometry: the layer's bounds are placed so that its anchor point (a fraction of the
  // bounds) sits at `position` in the parent; `transform` turns and scales about it.
  Point position;
  Point anchor{0.5, 0.5};
  Rect bounds;
  Transform2D transform;
  double angle = 0;  // extra rotation from motion along a path
  double opacity = 1;
  // Shape layers.
  Path path;
  Rgba fill;
  Rgba stroke;
  double lineWidth = 0;
  double strokeEnd = 1;
  Rgba shadowColor{0, 0, 0, 1};
  double shadowOpacity = 0;
  double shadowRadius = 0;
  Point shadowOffset;
  Path shadowPath;
  // Image layers: the part of the picture shown (unit square), stretched over the bounds.
  std::shared_ptr<const Snapshot> contents;
  Rect contentsRect{0, 0, 1, 1};
  // Structure.
  int mask = -1;  // a shape layer whose filled path clips this layer (in its coordinates)
  std::vector<int> sublayers;

  // Maps this layer's coordinates into its parent's.
  Affine toParent() const;
};

// The animatable properties of a layer. Adding an animation replaces the previous one of
// the same property.
struct LayerAnimations {
  std::optional<PacedMotion> move;  // position and angle
  std::optional<Keyframes<Transform2D>> transform;
  std::optional<Keyframes<double>> rotationZ;  // the transform's rotation alone
  std::optional<Keyframes<double>> opacity;
  std::optional<Keyframes<Path>> path;
  std::optional<Keyframes<Path>> shadowPath;
  std::optional<Keyframes<Rgba>> fill;
  std::optional<Keyframes<double>> lineWidth;
  std::optional<Keyframes<double>> strokeEnd;
  std::optional<Keyframes<double>> shadowOpacity;
};

struct Layer {
  LayerState model;  // what shows where no animation does
  LayerAnimations animations;
  LayerState at(double t) const;
};

// Every layer at one moment. Layer 0 is the root.
struct Scene {
  std::vector<LayerState> layers;
};

// Layers in an arena, linked by index; layer 0 is the root.
class LayerTree {
 public:
  LayerTree() : layers_(1) {}
  int add(LayerKind kind, int parent);
  Layer& operator[](int i) { return layers_.at(size_t(i)); }
  const Layer& operator[](int i) const { return layers_.at(size_t(i)); }
  size_t size() const { return layers_.size(); }
  Scene at(double t) const;

 private:
  std::vector<Layer> layers_;
};

}  // namespace quillet::anim
