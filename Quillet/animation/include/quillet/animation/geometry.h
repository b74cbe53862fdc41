// Plain 2D geometry for the window animations: points, rectangles, colours, paths and
// transforms, with the interpolation each of them needs. No drawing library involved.
#pragma once

#include <cmath>
#include <vector>

namespace quillet::anim {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// A rectangle by its origin and size. Which way y grows depends on the space it lives in:
// desktop rectangles (window frames, monitors) grow downwards, overlay rectangles upwards.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  double midX() const { return x + width / 2; }
  double midY() const { return y + height / 2; }
  bool finite() const {
    return std::isfinite(x) && std::isfinite(y) && std::isfinite(width) && std::isfinite(height);
  }
  bool empty() const { return !(width > 0) || !(height > 0); }
  // Half-open on the far edges, like a screen's pixels.
  bool contains(Point p) const { return p.x >= x && p.x < maxX() && p.y >= y && p.y < maxY(); }
  // The overlapping part; an empty rectangle (zero size) when they do not overlap.
  Rect intersection(const Rect& other) const;
  // The smallest rectangle holding both; an empty one does not count.
  Rect united(const Rect& other) const;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// Straight (not premultiplied) sRGB colour, each channel 0…1.
struct Rgba {
  double r = 0;
  double g = 0;
  double b = 0;
  double a = 0;
  static Rgba bytes(int r, int g, int b, double a = 1) { return {r / 255.0, g / 255.0, b / 255.0, a}; }
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// One figure of a path: a polyline (closed or open) or an ellipse inscribed in the box
// spanned by its two points.
struct Figure {
  enum class Kind { polyline, ellipse };
  Kind kind = Kind::polyline;
  std::vector<Point> points;
  bool closed = false;
  friend bool operator==(const Figure&, const Figure&) = default;
};

// A path of one or more figures. Paths of the same shape (figure kinds and point counts)
// morph point by point.
struct Path {
  std::vector<Figure> figures;

  static Path polygon(std::vector<Point> points, bool closed = true);
  static Path ellipse(const Rect& box);
  Path moved(double dx, double dy) const;
  bool sameShape(const Path& other) const;
  // The length of every figure's stroke, closing edges included.
  double length() const;
  // The first `fraction` of the stroke over the whole length of all figures (as a stroke
  // end does): open polylines, in figure order. An ellipse is kept whole or dropped.
  Path trimmed(double fraction) const;
  // The box of every point (ellipses by their boxes); empty for an empty path.
  Rect bounds() const;
  friend bool operator==(const Path&, const Path&) = default;
};

// A 2D affine matrix: x' = a x + c y + tx, y' = b x + d y + ty.
struct Affine {
  double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
  static Affine translation(double x, double y) { return {1, 0, 0, 1, x, y}; }
  static Affine scaling(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
  static Affine rotation(double radians);
  // this ∘ other: apply `other` first, then this.
  Affine operator*(const Affine& other) const;
  Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
  double determinant() const { return a * d - b * c; }
  // Usable for drawing: finite and not singular.
  bool invertible() const;
  // The box of a rectangle's four corners after this transform.
  Rect apply(const Rect& r) const;
};

// A layer transform by its parts: translation, z rotation and scale, applied to a point
// in the order scale, rotate, translate. Interpolated part by part.
struct Transform2D {
  double tx = 0, ty = 0;
  double sx = 1, sy = 1;
  double rotation = 0;  // radians, counter-clockwise in y-up space

  static Transform2D identity() { return {}; }
  static Transform2D scale(double sx, double sy) { return {0, 0, sx, sy, 0}; }
  Affine matrix() const;
  friend bool operator==(const Transform2D&, const Transform2D&) = default;
};

// Linear interpolation; `t` may lie outside 0…1 (overshooting curves extrapolate).
double lerp(double a, double b, double t);
Point lerp(Point a, Point b, double t);
Rgba lerp(const Rgba& a, const Rgba& b, double t);
Transform2D lerp(const Transform2D& a, const Transform2D& b, double t);
// Point by point when both paths have the same shape; otherwise b from halfway.
Path lerp(const Path& a, const Path& b, double t);

}  // namespace quillet::anim
