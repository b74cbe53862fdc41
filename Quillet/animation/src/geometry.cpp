/*
 * Computes on the plain geometry values: overlaps and boxes, stroke lengths and cuts, affine
 * matrices and blends between key frames. The functions return new values and keep no shared
 * state, so they can be called in any order. Stroke trimming measures the figures first and then
 * spends a length budget along them. Path blending relies on the shape check before it pairs
 * points by index. Ellipses travel as two box corners, so moving, blending and bounding treat them
 * like other points.
 */
#include "quillet/animation/geometry.h"

#include <algorithm>
#include <limits>

namespace quillet::anim {

// Touching edges do not overlap: spans 0 to 10 and 10 to 20 give x0 = x1 = 10 and the zero
// rectangle.
Rect Rect::intersection(const Rect& other) const {
  double x0 = std::max(minX(), other.minX());
  double y0 = std::max(minY(), other.minY());
  double x1 = std::min(maxX(), other.maxX());
  double y1 = std::min(maxY(), other.maxY());
  if (!(x1 > x0) || !(y1 > y0)) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

// When both are empty, `other` comes back unchanged, position included.
Rect Rect::united(const Rect& other) const {
  if (empty()) return other;
  if (other.empty()) return *this;
  double x0 = std::min(minX(), other.minX());
  double y0 = std::min(minY(), other.minY());
  double x1 = std::max(maxX(), other.maxX());
  double y1 = std::max(maxY(), other.maxY());
  return {x0, y0, x1 - x0, y1 - y0};
}

Path Path::polygon(std::vector<Point> points, bool closed) {
  return Path{{Figure{Figure::Kind::polyline, std::move(points), closed}}};
}

Path Path::ellipse(const Rect& box) {
  return Path{{Figure{Figure::Kind::ellipse, {{box.minX(), box.minY()}, {box.maxX(), box.maxY()}}, true}}};
}

Path Path::moved(double dx, double dy) const {
  Path out = *this;
  for (auto& f : out.figures)
    for (auto& p : f.points) p = {p.x + dx, p.y + dy};
  return out;
}

bool Path::sameShape(const Path& other) const {
  if (figures.size() != other.figures.size()) return false;
  for (size_t i = 0; i < figures.size(); ++i) {
    const Figure& a = figures[i];
    const Figure& b = other.figures[i];
    if (a.kind != b.kind || a.points.size() != b.points.size() || a.closed != b.closed) return false;
  }
  return true;
}

namespace {

double distance(Point a, Point b) { return std::hypot(b.x - a.x, b.y - a.y); }

double ellipseLength(const Figure& f) {
  if (f.points.size() < 2) return 0;
  double a = std::abs(f.points[1].x - f.points[0].x) / 2;
  double b = std::abs(f.points[1].y - f.points[0].y) / 2;
  // Ramanujan's approximation of the perimeter.
  return M_PI * (3 * (a + b) - std::sqrt((3 * a + b) * (a + 3 * b)));
}

double figureLength(const Figure& f) {
  if (f.kind == Figure::Kind::ellipse) return ellipseLength(f);
  double total = 0;
  for (size_t i = 1; i < f.points.size(); ++i) total += distance(f.points[i - 1], f.points[i]);
  // Two points have no separate closing edge. trimmed() uses the same condition, so its walk
  // agrees with this length.
  if (f.closed && f.points.size() > 2) total += distance(f.points.back(), f.points.front());
  return total;
}

}  // namespace

double Path::length() const {
  double total = 0;
  for (const auto& f : figures) total += figureLength(f);
  return total;
}

Path Path::trimmed(double fraction) const {
  if (!(fraction < 1)) return *this;  // NaN keeps the whole stroke, like a stroke end of 1
  Path out;
  double total = length();
  if (!(fraction > 0) || !(total > 0)) return out;
  // Two open lines of 10 and 30 at 0.5 leave 20 to spend: the first is kept whole, the second is
  // cut after 10.
  double left = fraction * total;
  for (const auto& f : figures) {
    double len = figureLength(f);
    if (len <= left) {
      out.figures.push_back(f);
      left -= len;
      continue;
    }
    if (f.kind == Figure::Kind::polyline && !f.points.empty()) {
      std::vector<Point> pts = f.points;
      // Repeating the first point makes the closing edge an ordinary segment, so the cut can fall
      // on it.
      if (f.closed && pts.size() > 2) pts.push_back(pts.front());
      Figure part{Figure::Kind::polyline, {pts.front()}, false};
      for (size_t i = 1; i < pts.size() && left > 0; ++i) {
        double seg = distance(pts[i - 1], pts[i]);
        if (seg <= left) {
          part.points.push_back(pts[i]);
          left -= seg;
        } else {
          // Here seg exceeds left, which is above 0, so the division never meets zero.
          part.points.push_back(lerp(pts[i - 1], pts[i], left / seg));
          left = 0;
        }
      }
      if (part.points.size() > 1) out.figures.push_back(std::move(part));
    }
    // The first figure that does not fit ends the stroke; later ones are dropped even if short
    // enough.
    break;
  }
  return out;
}

Rect Path::bounds() const {
  // The inverted infinite box lets the first point set every side, and stays inverted when there
  // are no points.
  double x0 = std::numeric_limits<double>::infinity(), y0 = x0, x1 = -x0, y1 = -x0;
  for (const auto& f : figures)
    for (const auto& p : f.points) {
      x0 = std::min(x0, p.x);
      y0 = std::min(y0, p.y);
      x1 = std::max(x1, p.x);
      y1 = std::max(y1, p.y);
    }
  if (!(x1 >= x0) || !(y1 >= y0)) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

Affine Affine::rotation(double radians) {
  double c = std::cos(radians), s = std::sin(radians);
  return {c, s, -s, c, 0, 0};
}

Affine Affine::operator*(const Affine& o) const {
  // The other translation passes through this matrix first: scaling by 2 times a translation of 3
  // gives tx = 6.
  return {a * o.a + c * o.b, b * o.a + d * o.b, a * o.c + c * o.d,
          b * o.c + d * o.d, a * o.tx + c * o.ty + tx, b * o.tx + d * o.ty + ty};
}

bool Affine::invertible() const {
  for (double v : {a, b, c, d, tx, ty})
    if (!std::isfinite(v)) return false;
  // The limit is absolute, so a uniform scale of 1e-7 (determinant 1e-14) is refused.
  return std::abs(determinant()) > 1e-12;
}

Rect Affine::apply(const Rect& r) const {
  // Any corner can become the extreme once rotated, so all four are mapped.
  Point corners[4] = {apply(Point{r.minX(), r.minY()}), apply(Point{r.maxX(), r.minY()}),
                      apply(Point{r.minX(), r.maxY()}), apply(Point{r.maxX(), r.maxY()})};
  double x0 = corners[0].x, x1 = x0, y0 = corners[0].y, y1 = y0;
  for (const auto& p : corners) {
    x0 = std::min(x0, p.x);
    x1 = std::max(x1, p.x);
    y0 = std::min(y0, p.y);
    y1 = std::max(y1, p.y);
  }
  return {x0, y0, x1 - x0, y1 - y0};
}

Affine Transform2D::matrix() const {
  return Affine::translation(tx, ty) * Affine::rotation(rotation) * Affine::scaling(sx, sy);
}

double lerp(double a, double b, double t) { return a + (b - a) * t; }

Point lerp(Point a, Point b, double t) { return {lerp(a.x, b.x, t), lerp(a.y, b.y, t)}; }

Rgba lerp(const Rgba& a, const Rgba& b, double t) {
  return {lerp(a.r, b.r, t), lerp(a.g, b.g, t), lerp(a.b, b.b, t), lerp(a.a, b.a, t)};
}

// Angles blend as plain numbers, not the shorter way round: 0 to 2π makes a full turn.
Transform2D lerp(const Transform2D& a, const Transform2D& b, double t) {
  return {lerp(a.tx, b.tx, t), lerp(a.ty, b.ty, t), lerp(a.sx, b.sx, t), lerp(a.sy, b.sy, t),
          lerp(a.rotation, b.rotation, t)};
}

Path lerp(const Path& a, const Path& b, double t) {
  // Matching shapes also keep the point indexing below within both paths.
  if (!a.sameShape(b)) return t < 0.5 ? a : b;
  Path out = a;
  for (size_t i = 0; i < out.figures.size(); ++i)
    for (size_t j = 0; j < out.figures[i].points.size(); ++j)
      out.figures[i].points[j] = lerp(a.figures[i].points[j], b.figures[i].points[j], t);
  return out;
}

}  // namespace quillet::anim
