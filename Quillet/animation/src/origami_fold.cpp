// The fold: the window's picture on a sheet of paper becomes the mascot fish in 0.84 s.
#include <cmath>

#include "quillet/animation/origami_stage.h"

namespace quillet {

using anim::Figure;
using anim::LayerKind;
using anim::Path;
using anim::Point;
using anim::Rgba;
using anim::TimingCurve;
using anim::Transform2D;

namespace {

// The mascot, drawn in fish units (x right, y down) inside the box (2, 0.5, 58, 34.5).
struct Mascot {
  // Six points, like each outline the sheet passes through, because only paths of the same shape
  // morph; others switch halfway. The first point is the nose and matches the left middle of the
  // sheet.
  std::vector<Point> body{{4, 21}, {22, 7}, {40, 12}, {46, 20.5}, {36, 31}, {20, 33}};
  std::vector<Point> tail{{45, 20.5}, {58, 9}, {54, 20.5}, {58, 32}};
  std::vector<Point> fin{{22, 7}, {30, 2.5}, {33.5, 9.5}};
  std::vector<std::vector<Point>> facets{{{22, 7}, {18, 21}, {40, 12}},
                                         {{4, 21}, {18, 21}, {20, 33}},
                                         {{18, 21}, {46, 20.5}},
                                         {{45, 20.5}, {54, 20.5}}};
  Point eye{11.6, 19.2};
  double eyeDiameter = 3.6;
};

// Built on first use and then shared, so callers must copy points rather than change them.
const Mascot& mascot() {
  static const Mascot m;
  return m;
}

// About 2.276 layer points for each fish unit.
constexpr double kFishScale = 132.0 / 58.0;  // the fish is 132 points wide

// Fish units to layer space: centred on the reference box's middle, y up, head to −x.
Point fishPoint(Point p) { return {(p.x - 31) * kFishScale, (17.75 - p.y) * kFishScale}; }

std::vector<Point> fishPoints(const std::vector<Point>& list) {
  std::vector<Point> out;
  for (const auto& p : list) out.push_back(fishPoint(p));
  return out;
}

const Rgba kCrease = Rgba::bytes(88, 64, 56);
const Rgba kClear{0, 0, 0, 0};

}  // namespace

// Sets centre_, creates the fold's layers under popper_ and fills keys_ with the timeline. Nothing
// moves until play() installs those keys, forwards for dismissal or reversed for summoning, so the
// model values set here are the flat starting state.
void OrigamiStage::buildFold(std::shared_ptr<const anim::Snapshot> image, const Rect& window) {
  // Without a usable picture the layers are still built, and the paper sheet folds without a face.
  if (image && !image->usable()) image = nullptr;
  Rect rect = toOverlay(window);
  centre_ = {rect.midX(), rect.midY()};
  double W = rect.width, H = rect.height, hw = W / 2, hh = H / 2;
  const double s = kFishScale;
  const Mascot& fish = mascot();

  Path body = Path::polygon(fishPoints(fish.body));
  Path tail = Path::polygon(fishPoints(fish.tail));
  // Left open, like the facets, so that the line can be drawn along its length through strokeEnd.
  Path fin = Path::polygon(fishPoints(fish.fin), false);
  Path facets;
  for (const auto& line : fish.facets) facets.figures.push_back(Figure{Figure::Kind::polyline, fishPoints(line), false});
  Point eyeCentre = fishPoint(fish.eye);
  double er = fish.eyeDiameter * s / 2;
  Path eye = Path::ellipse({eyeCentre.x - er, eyeCentre.y - er, 2 * er, 2 * er});

  // Corners run in one order in all the sheet outlines. The extra points at mid height are
  // invisible on a rectangle but become the left and right tips of the diamond.
  Path fullSheet = Path::polygon({{-hw, 0}, {-hw, hh}, {hw, hh}, {hw, 0}, {hw, -hh}, {-hw, -hh}});
  // The three right-hand points sit on x = 0, the fold line, so this outline still has six points.
  Path leftHalf = Path::polygon({{-hw, 0}, {-hw, hh}, {0, hh}, {0, 0}, {0, -hh}, {-hw, -hh}});
  Path flapOpen = Path::polygon({{0, hh}, {hw, hh}, {hw, -hh}, {0, -hh}});
  // The free corners go from hw through 0 to -hw, like a turning page seen edge-on in the middle.
  Path flapEdge = Path::polygon({{0, hh}, {0, hh}, {0, -hh}, {0, -hh}});
  Path flapFolded = Path::polygon({{0, hh}, {-hw, hh}, {-hw, -hh}, {0, -hh}});
  Path diamond = Path::polygon({{-56, 0}, {-28, 28}, {0, 56}, {56, 0}, {0, -56}, {-28, -28}});
  Path halfDiamond = Path::polygon({{-56, 0}, {-28, 28}, {0, 56}, {0, 0}, {0, -56}, {-28, -28}});
  Path secondOpen = Path::polygon({{0, 56}, {56, 0}, {0, -56}});
  // The same page turn for the second fold: the free tip goes from 56 through 0 to -56.
  Path secondEdge = Path::polygon({{0, 56}, {0, 0}, {0, -56}});
  Path secondFolded = Path::polygon({{0, 56}, {-56, 0}, {0, -56}});
  Point bud = fishPoint(fish.body[3]);
  // Four equal points at the body's right end, (46, 20.5) in fish units. They match the tail's
  // four points, so the tail can grow out of that spot.
  Path tailBud = Path::polygon({bud, bud, bud, bud});

  // The stage's own layers, linked again from scratch.
  for (int l : {container_, scaler_, wiggler_, mirror_, popper_}) {
    anim::Layer& layer = tree_[l];
    layer.model.bounds = {};
    layer.model.position = {};
  }
  tree_[container_].model.position = centre_;

  auto shape = [&](const Path& path, const Rgba& fill, double lineWidth) {
    int l = tree_.add(LayerKind::shape, popper_);
    auto& m = tree_[l].model;
    m.path = path;
    m.fill = fill;
    m.stroke = colours_.ink;
    m.lineWidth = lineWidth;
    return l;
  };
  const Rgba paper = colours_.paper;

  fold_.sheet = shape(fullSheet, paper, 1);
  {
    auto& m = tree_[fold_.sheet].model;
    m.shadowColor = {0, 0, 0, 1};
    m.shadowOpacity = 0.4;
    m.shadowRadius = 16;
    m.shadowOffset = {0, -6};
    // The shadow has an outline of its own, so it needs the same path keys as the sheet to stay
    // under it.
    m.shadowPath = fullSheet;
  }
  fold_.face = tree_.add(LayerKind::image, popper_);
  {
    auto& m = tree_[fold_.face].model;
    m.contents = image;
    m.bounds = {0, 0, W, H};
    m.position = {0, 0};  // the frame (−hw, −hh, W, H) about the default anchor
  }
  // The mask belongs to the face alone; it is not drawn as a sublayer.
  fold_.faceMask = tree_.add(LayerKind::shape, -1);
  {
    auto& m = tree_[fold_.faceMask].model;
    m.bounds = {0, 0, W, H};
    m.position = {hw, hh};
    // Sheet outlines are centred on 0 but the mask's bounds start at 0, hence the shift: with W =
    // 400 the left edge moves from -200 to 0.
    m.path = fullSheet.moved(hw, hh);
    m.fill = {0, 0, 0, 1};
    tree_[fold_.face].model.mask = fold_.faceMask;
  }
  fold_.flapSheet = shape(flapOpen, paper, 1);
  tree_[fold_.flapSheet].model.opacity = 0;
  fold_.flapFace = tree_.add(LayerKind::image, popper_);
  {
    auto& m = tree_[fold_.flapFace].model;
    m.contents = image;
    // Shows the right half of the picture. The anchor on its left edge lies on the fold line, so
    // narrowing the layer pulls it towards the fold.
    m.contentsRect = {0.5, 0, 0.5, 1};
    m.anchor = {0, 0.5};
    m.bounds = {0, 0, hw, H};
    m.position = {0, 0};
    m.opacity = 0;
  }
  // Serves as the flap of the second fold; it stays hidden until 0.391.
  fold_.crease = shape(secondOpen, kCrease, 1);
  tree_[fold_.crease].model.opacity = 0;
  fold_.tail = shape(tailBud, paper, 1);
  fold_.fin = shape(fin, kClear, 2.2 * s);
  tree_[fold_.fin].model.strokeEnd = 0;
  fold_.facets = shape(facets, kClear, 1.2 * s);
  tree_[fold_.facets].model.strokeEnd = 0;
  tree_[fold_.facets].model.opacity = 0.55;
  fold_.eye = shape(eye, colours_.ink, 0);
  tree_[fold_.eye].model.stroke = kClear;
  tree_[fold_.eye].model.opacity = 0;

  using P = std::vector<Path>;
  using N = std::vector<double>;
  using C = std::vector<Rgba>;
  using X = std::vector<Transform2D>;
  const TimingCurve lin = TimingCurve::linear(), in = TimingCurve::easeIn(), out = TimingCurve::easeOut(),
                    inOut = TimingCurve::easeInOut(), over = TimingCurve::overshoot();

  // Repeated outlines are holds. The switch from fullSheet to leftHalf takes only 0.001 s and
  // coincides with the flap appearing, so the right half seems to come loose; the same happens at
  // 0.39 for the diamond.
  const P sheetShapes{fullSheet, fullSheet, leftHalf, leftHalf, diamond, diamond, halfDiamond, halfDiamond, body};
  const N sheetTimes{0, 0.02, 0.021, 0.21, 0.38, 0.39, 0.391, 0.55, 0.72};
  // One curve per gap, so one fewer than the outlines: the fourth eases the half sheet into the
  // diamond from 0.21 to 0.38, and the last overshoots into the fish from 0.55 to 0.72.
  const std::vector<TimingCurve> sheetTiming{lin, lin, lin, inOut, lin, lin, lin, over};
  P maskShapes;
  for (const auto& p : sheetShapes) maskShapes.push_back(p.moved(hw, hh));

  // Starts a new timeline, so keys from an earlier call are not played again.
  keys_.clear();
  addKey({fold_.sheet, KeyPath::path, sheetShapes, sheetTimes, sheetTiming});
  addKey({fold_.sheet, KeyPath::shadowPath, sheetShapes, sheetTimes, sheetTiming});
  addKey({fold_.faceMask, KeyPath::path, maskShapes, sheetTimes, sheetTiming});
  // The picture goes at 0.201, just as the folded flap has covered the left half and the sheet
  // takes the crease colour.
  addKey({fold_.face, KeyPath::opacity, N{1, 1, 0}, {0, 0.2, 0.201}, {}});
  // The picture on the flap is gone by 0.111, when the flap has passed its edge-on position and
  // would show its back.
  addKey({fold_.flapFace, KeyPath::opacity, N{0, 1, 1, 0}, {0.02, 0.021, 0.11, 0.111}, {}});
  addKey({fold_.flapFace, KeyPath::transform, X{Transform2D::identity(), Transform2D::scale(0.001, 1)}, {0.02, 0.11}, {in}});
  addKey({fold_.sheet, KeyPath::shadowOpacity, N{0.4, 0.4, 0.25, 0.25, 0}, {0, 0.2, 0.38, 0.72, 0.82}, {}});
  addKey({fold_.flapSheet, KeyPath::opacity, N{0, 1, 1, 0}, {0.02, 0.021, 0.2, 0.201}, {}});
  // Speeding up to the edge and slowing down after it makes the two halves read as one turn.
  addKey({fold_.flapSheet, KeyPath::path, P{flapOpen, flapEdge, flapFolded}, {0.02, 0.11, 0.2}, {in, out}});
  // The colour changes when the flap is edge-on and has no area, so the change to the paper's back
  // is not seen.
  addKey({fold_.flapSheet, KeyPath::fillColor, C{paper, paper, kCrease}, {0, 0.11, 0.111}, {}});
  addKey({fold_.crease, KeyPath::opacity, N{0, 1, 1, 0}, {0.39, 0.391, 0.54, 0.541}, {}});
  addKey({fold_.crease, KeyPath::path, P{secondOpen, secondEdge, secondFolded}, {0.39, 0.465, 0.54}, {in, out}});
  addKey({fold_.crease, KeyPath::fillColor, C{kCrease, kCrease, paper}, {0, 0.465, 0.466}, {}});
  // The changes at 0.201 and 0.541 coincide with flapSheet and crease vanishing. The sheet takes
  // over their colour at that moment, so the handover does not show. The last gap fades the fill
  // and leaves the outline.
  addKey({fold_.sheet, KeyPath::fillColor, C{paper, kCrease, kCrease, paper, paper, kClear},
          {0.2, 0.201, 0.54, 0.541, 0.74, 0.84}, {lin, lin, lin, lin, in}});
  // The outline thickens to about 5 points while the body forms.
  addKey({fold_.sheet, KeyPath::lineWidth, N{1, 1, 2.2 * s}, {0, 0.55, 0.72}, {}});
  addKey({fold_.tail, KeyPath::path, P{tailBud, tailBud, tail}, {0, 0.59, 0.72}, {lin, over}});
  addKey({fold_.tail, KeyPath::lineWidth, N{1, 1, 2.2 * s}, {0, 0.55, 0.72}, {}});
  addKey({fold_.tail, KeyPath::fillColor, C{paper, paper, kClear}, {0, 0.74, 0.84}, {lin, in}});
  // The fin, then the facets, are drawn as growing lines once the body is taking shape.
  addKey({fold_.fin, KeyPath::strokeEnd, N{0, 0, 1}, {0, 0.61, 0.76}, {}});
  addKey({fold_.facets, KeyPath::strokeEnd, N{0, 0, 1}, {0, 0.63, 0.8}, {}});
  addKey({fold_.eye, KeyPath::opacity, N{0, 0, 1}, {0, 0.76, 0.8}, {}});
  // The pop peaks at 0.72, the moment the body and tail reach their final outlines.
  addKey({popper_, KeyPath::transform,
          X{Transform2D::identity(), Transform2D::identity(), Transform2D::scale(1.1, 1.1), Transform2D::identity()},
          {0, 0.55, 0.72, 0.84}, {lin, out, inOut}});
}

}  // namespace quillet
