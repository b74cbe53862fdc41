// Draws scenes of the origami stage with Cairo. The scene lives in overlay space (points,
// y up); the painter flips it once onto the target, whose y grows downwards.
#pragma once

#include <cairo.h>

#include "quillet/animation/layers.h"

namespace quillet::gtk {

class OrigamiPainter {
 public:
  // `overlayHeight`: the overlay's height in points, to flip y.
  explicit OrigamiPainter(double overlayHeight) : height_(overlayHeight) {}

  // The area the scene covers, in target points (y down), with room for lines and the
  // shadow; empty when nothing shows.
  anim::Rect bounds(const anim::Scene& scene) const;

  // Draws the scene over what the target holds. Layers whose transform cannot be drawn
  // (not finite, or flattened to nothing) are left out.
  void draw(cairo_t* cr, const anim::Scene& scene) const;

  // One frame into an image surface of the whole overlay, whose device scale gives the
  // pixel density: clears and redraws only the area drawn now and in the previous frame.
  // Returns that area in points.
  anim::Rect renderFrame(cairo_surface_t* target, const anim::Scene& scene);

 private:
  double height_;
  anim::Rect last_;
};

}  // namespace quillet::gtk
