/*
 * Paints a scene's tree of shape and image layers with cairo, redrawing just the area that this
 * frame or the one before it touched. renderFrame measures the scene with bounds, joins that box
 * with the last one, clears the result and calls draw inside it. Measuring and drawing both walk
 * the tree from layer 0 and skip layers by the same tests, which must stay in step or drawn pixels
 * fall outside the cleared box. Layers are y up and the target y down, so both sides flip by
 * height_. The last box is kept between calls, so successive frames need the same target with its
 * pixels kept.
 */
#include "origami_painter.h"

#include <algorithm>
#include <cmath>

namespace quillet::gtk {

using anim::Affine;
using anim::Figure;
using anim::LayerKind;
using anim::LayerState;
using anim::Path;
using anim::Rect;
using anim::Rgba;

namespace {

bool visible(double opacity) { return opacity > 0 && std::isfinite(opacity); }

// Multiplies onto the current matrix, so nested layers add up. The matrix must be invertible,
// which callers check first.
void setMatrix(cairo_t* cr, const Affine& m) {
  cairo_matrix_t cm{m.a, m.b, m.c, m.d, m.tx, m.ty};
  cairo_transform(cr, &cm);
}

void setColour(cairo_t* cr, const Rgba& c, double opacity) {
  // NaN passes through std::clamp unchanged, so it is turned into 0 first.
  auto ch = [](double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; };
  cairo_set_source_rgba(cr, ch(c.r), ch(c.g), ch(c.b), ch(c.a) * ch(opacity));
}

bool shows(const Rgba& c, double opacity) { return c.a > 0 && opacity > 0; }

// Adds to the current path without starting a new one; callers do that. An ellipse is given by two
// opposite corners of its box: (0,0) and (4,2) give centre (2,1) and radii 2 and 1.
void addPath(cairo_t* cr, const Path& path) {
  for (const Figure& f : path.figures) {
    if (f.points.empty()) continue;
    if (f.kind == Figure::Kind::ellipse) {
      if (f.points.size() < 2) continue;
      double cx = (f.points[0].x + f.points[1].x) / 2, cy = (f.points[0].y + f.points[1].y) / 2;
      double rx = std::abs(f.points[1].x - f.points[0].x) / 2, ry = std::abs(f.points[1].y - f.points[0].y) / 2;
      if (!(rx > 0) || !(ry > 0) || !std::isfinite(rx * ry)) continue;  // no singular scale
      // Without this, cairo_arc would draw a line from the previous figure's end to the start of
      // the arc.
      cairo_new_sub_path(cr);
      cairo_save(cr);
      cairo_translate(cr, cx, cy);
      cairo_scale(cr, rx, ry);
      cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
      // Drops the scale but keeps the path, so a later stroke has an even width around the
      // ellipse.
      cairo_restore(cr);
      cairo_close_path(cr);
      continue;
    }
    // One point that is not finite drops the whole figure, not just that point.
    bool ok = true;
    for (const auto& p : f.points) ok = ok && std::isfinite(p.x) && std::isfinite(p.y);
    if (!ok) continue;
    cairo_move_to(cr, f.points[0].x, f.points[0].y);
    for (size_t i = 1; i < f.points.size(); ++i) cairo_line_to(cr, f.points[i].x, f.points[i].y);
    if (f.closed) cairo_close_path(cr);
  }
}

// Cairo has no blur: a soft edge from a few widening, faint strokes along the shape's
// outline. Only the part outside the shape shows, so its inside is left alone (a fill of a
// whole window's area would cost more than the rest of the frame).
void drawShadow(cairo_t* cr, const LayerState& s, double opacity) {
  double a = s.shadowOpacity * opacity;
  if (!(a > 0) || s.shadowPath.figures.empty()) return;
  cairo_save(cr);
  cairo_translate(cr, s.shadowOffset.x, s.shadowOffset.y);
  cairo_new_path(cr);
  addPath(cr, s.shadowPath);
  Rgba c = s.shadowColor;
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  double r = std::max(0.0, s.shadowRadius);
  // With radius 10 the strokes are 15 and 7 wide and reach 7.5 and 3.5 beyond the outline. They
  // overlap near the edge, so the shadow is darkest there. A zero radius draws none.
  for (double k : {1.5, 0.7}) {
    if (!(r * k > 0)) break;
    cairo_set_line_width(cr, r * k);
    setColour(cr, c, a * 0.22);
    cairo_stroke_preserve(cr);
  }
  cairo_new_path(cr);
  cairo_restore(cr);
}

void drawShape(cairo_t* cr, const LayerState& s, double opacity) {
  // Goes first so that the fill covers the inner half of the shadow's strokes.
  drawShadow(cr, s, opacity);
  if (shows(s.fill, opacity) && !s.path.figures.empty()) {
    cairo_new_path(cr);
    addPath(cr, s.path);
    setColour(cr, s.fill, opacity);
    cairo_fill(cr);
  }
  if (shows(s.stroke, opacity) && s.lineWidth > 0 && std::isfinite(s.lineWidth) && s.strokeEnd > 0) {
    cairo_new_path(cr);
    addPath(cr, s.path.trimmed(s.strokeEnd));
    cairo_set_line_width(cr, s.lineWidth);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    setColour(cr, s.stroke, opacity);
    cairo_stroke(cr);
  }
}

void drawImage(cairo_t* cr, const std::vector<LayerState>& layers, const LayerState& s, double opacity) {
  const anim::Snapshot* img = s.contents.get();
  const Rect& b = s.bounds;
  const Rect& cr_ = s.contentsRect;
  if (!img || !img->usable() || b.empty() || !b.finite() || cr_.empty() || !cr_.finite()) return;
  double sx0 = cr_.x * img->width, sy0 = cr_.y * img->height;
  double sw = cr_.width * img->width, sh = cr_.height * img->height;
  cairo_save(cr);
  // A negative index means no mask. Only the mask's path and matrix count, as a hard clip; its
  // colours and opacity are not read.
  if (s.mask >= 0 && size_t(s.mask) < layers.size()) {
    const LayerState& m = layers[size_t(s.mask)];
    Affine mm = m.toParent();
    // A mask that cannot be placed hides the picture rather than showing it uncut.
    if (!mm.invertible()) {
      cairo_restore(cr);
      return;
    }
    cairo_new_path(cr);
    cairo_save(cr);
    setMatrix(cr, mm);
    addPath(cr, m.path);
    cairo_restore(cr);
    cairo_clip(cr);
  }
  cairo_new_path(cr);
  cairo_rectangle(cr, b.x, b.y, b.width, b.height);
  cairo_clip(cr);
  // The window's picture is opaque: read as such, it is copied rather than blended.
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      const_cast<unsigned char*>(img->pixels.data()), CAIRO_FORMAT_RGB24, img->width, img->height, img->stride);
  // The surface borrows the snapshot's pixels without a copy, so the snapshot must outlive the
  // drawing below.
  cairo_pattern_t* pattern = cairo_pattern_create_for_surface(surface);
  // Layer space is y up, the picture's rows run down: its top row lies at the bounds' top.
  cairo_matrix_t pm;
  // Maps layer points to picture pixels. For bounds 100 by 50 at the origin and a whole 200 by 100
  // picture, y is sent to 100 - 2y: the top, 50, reads row 0 and the bottom reads row 100.
  cairo_matrix_init(&pm, sw / b.width, 0, 0, -sh / b.height, sx0 - b.x * sw / b.width, sy0 + sh + b.y * sh / b.height);
  cairo_pattern_set_matrix(pattern, &pm);
  // Repeats the edge pixels so that filtering does not mix in transparency at the border; the clip
  // hides the rest.
  cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
  // Drawn at its own size (the usual case) a picture needs no filtering.
  cairo_matrix_t device;
  cairo_get_matrix(cr, &device);
  cairo_matrix_t total = pm;
  cairo_matrix_t inv = device;
  if (cairo_matrix_invert(&inv) == CAIRO_STATUS_SUCCESS) {
    // Device to layer, then layer to picture. A 200 pixel picture in bounds 100 wide, under a
    // context scaled by 2, gives 2 / 2 = 1 and counts as its own size; flips pass too, but the
    // offset must be whole pixels.
    cairo_matrix_multiply(&total, &inv, &pm);
    bool unit = std::abs(std::abs(total.xx) - 1) < 1e-6 && std::abs(std::abs(total.yy) - 1) < 1e-6 &&
                std::abs(total.xy) < 1e-9 && std::abs(total.yx) < 1e-9 &&
                std::abs(total.x0 - std::round(total.x0)) < 1e-6 && std::abs(total.y0 - std::round(total.y0)) < 1e-6;
    cairo_pattern_set_filter(pattern, unit ? CAIRO_FILTER_NEAREST : CAIRO_FILTER_GOOD);
  }
  cairo_set_source(cr, pattern);
  cairo_paint_with_alpha(cr, std::clamp(opacity, 0.0, 1.0));
  cairo_pattern_destroy(pattern);
  cairo_surface_destroy(surface);
  cairo_restore(cr);
}

void drawLayer(cairo_t* cr, const std::vector<LayerState>& layers, size_t index, int depth) {
  // The depth limit also ends the walk if sublayers form a loop.
  if (index >= layers.size() || depth > 32) return;
  const LayerState& s = layers[index];
  if (!visible(s.opacity)) return;
  Affine m = s.toParent();
  if (!m.invertible()) return;  // a singular matrix would put the context in error for good
  double opacity = std::min(s.opacity, 1.0);
  cairo_save(cr);
  setMatrix(cr, m);
  // Children that overlap must fade as one picture: two opaque ones at 0.5 would otherwise cover
  // 0.75 where they meet. A layer without children takes the cheaper way and fades its own
  // drawing.
  bool group = opacity < 1 && !s.sublayers.empty();
  if (group) cairo_push_group(cr);
  // Inside a group the opacity is applied once, when the group is painted; using it here too would
  // turn 0.5 into 0.25.
  double own = group ? 1.0 : opacity;
  if (s.kind == LayerKind::shape) drawShape(cr, s, own);
  if (s.kind == LayerKind::image) drawImage(cr, layers, s, own);
  for (int child : s.sublayers)
    if (child >= 0) drawLayer(cr, layers, size_t(child), depth + 1);
  if (group) {
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, opacity);
  }
  cairo_restore(cr);
}

// Masks are ignored, so the box can be larger than what is drawn, which costs only some extra
// clearing.
void addBounds(const std::vector<LayerState>& layers, size_t index, const Affine& parent, int depth, Rect& out) {
  if (index >= layers.size() || depth > 32) return;
  const LayerState& s = layers[index];
  if (!visible(s.opacity)) return;
  Affine m = s.toParent();
  if (!m.invertible()) return;
  Affine world = parent * m;
  auto add = [&](Rect local, double pad) {
    // Zero width or height is let through: a level line has no height until the padding gives it
    // some.
    if (!local.finite() || local.width < 0 || local.height < 0) return;
    local = {local.x - pad, local.y - pad, local.width + 2 * pad, local.height + 2 * pad};
    Rect r = world.apply(local);
    if (r.finite()) out = out.united(r);
  };
  if (s.kind == LayerKind::shape) {
    // Half the line lies outside the path, plus 1 for smoothed edges: a width of 4 pads by 3.
    // Padding comes before the transform, so it scales with the layer.
    if (!s.path.figures.empty()) add(s.path.bounds(), std::max(0.0, s.lineWidth) / 2 + 1);
    if (s.shadowOpacity > 0 && !s.shadowPath.figures.empty()) {
      Rect r = s.shadowPath.bounds();
      // The widest shadow stroke reaches 0.75 of the radius, so padding by the whole radius covers
      // it.
      add({r.x + s.shadowOffset.x, r.y + s.shadowOffset.y, r.width, r.height}, s.shadowRadius + 1);
    }
  }
  if (s.kind == LayerKind::image && s.contents) add(s.bounds, 1);
  for (int child : s.sublayers)
    if (child >= 0) addBounds(layers, size_t(child), world, depth + 1, out);
}

}  // namespace

Rect OrigamiPainter::bounds(const anim::Scene& scene) const {
  Rect up;
  addBounds(scene.layers, 0, Affine{}, 0, up);
  if (up.empty()) return {};
  // To target points (y down), snapped outwards to whole points.
  double x0 = std::floor(up.minX()), x1 = std::ceil(up.maxX());
  // The flip swaps the ends: with height 100, y from 10.2 to 30.5 becomes 69.5 to 89.8, snapped to
  // 69 and 90.
  double y0 = std::floor(height_ - up.maxY()), y1 = std::ceil(height_ - up.minY());
  return {x0, y0, x1 - x0, y1 - y0};
}

void OrigamiPainter::draw(cairo_t* cr, const anim::Scene& scene) const {
  if (scene.layers.empty()) return;
  cairo_save(cr);
  cairo_translate(cr, 0, height_);
  cairo_scale(cr, 1, -1);
  drawLayer(cr, scene.layers, 0, 0);
  cairo_restore(cr);
}

Rect OrigamiPainter::renderFrame(cairo_surface_t* target, const anim::Scene& scene) {
  Rect now = bounds(scene);
  // Includes the previous box so that a layer that moved or vanished is wiped from its old place.
  Rect damage = now.united(last_);
  last_ = now;
  if (damage.empty()) return {};
  cairo_t* cr = cairo_create(target);
  cairo_rectangle(cr, damage.x, damage.y, damage.width, damage.height);
  cairo_clip(cr);
  // Translucent layers would build up over the last frame without this. The box has whole edges,
  // so on an unscaled target no pixel is half cleared.
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  draw(cr, scene);
  cairo_destroy(cr);
  // Finishes pending drawing, so code that reads the target's memory directly sees this frame.
  cairo_surface_flush(target);
  return damage;
}

}  // namespace quillet::gtk
