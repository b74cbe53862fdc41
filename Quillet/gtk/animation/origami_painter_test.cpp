// Frames of the fold and the flights drawn into Cairo image surfaces, checked pixel by
// pixel. With QUILLET_ANIMATION_FRAMES set to a folder, the frames are also written there
// as PNG files for a person to look at.
#include "origami_painter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quillet/animation/origami_stage.h"

namespace quillet::gtk {
namespace {

using anim::Rect;
using anim::Rgba;

// The window spans x 240 to 1040 and y 150 to 650, which is what the corner probes below rely on.
const Rect kMonitor{0, 0, 1280, 800};
const Rect kWindow{240, 150, 800, 500};  // centred at (640, 400)
const Rgba kPicture{0.2, 0.6, 1.0, 1};
const Rgba kCrease = Rgba::bytes(88, 64, 56);
const Rgba kInk = Rgba::bytes(240, 144, 106);
// Turns the offsets of the fish probes into points, about 2.276 each: -19.4 becomes about -44.2.
const double s = 132.0 / 58.0;

struct Pixel {
  int r, g, b, a;
};

// An image surface as large as the monitor. Cairo hands it out fully transparent, so an alpha of 0
// in a check means that nothing was drawn there.
class Frame {
 public:
  explicit Frame(double scale = 1)
      : scale_(scale),
        surface_(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, int(kMonitor.width * scale), int(kMonitor.height * scale))) {
    // The painter keeps working in points. At scale 2 the surface has 2560 x 1600 pixels and one
    // point covers 2 x 2 of them.
    cairo_surface_set_device_scale(surface_, scale, scale);
  }
  ~Frame() { cairo_surface_destroy(surface_); }
  cairo_surface_t* surface() { return surface_; }

  // The pixel at a point of overlay space (points, y up, origin bottom-left).
  Pixel at(double x, double y) {
    cairo_surface_flush(surface_);
    // Rows count downwards, so y = 155 reads row 645 at scale 1. x must lie in [0, 1280) and y in
    // (0, 800]; y = 0 would give row 800, one past the last.
    int px = int(std::floor(x * scale_)), py = int(std::floor((kMonitor.height - y) * scale_));
    const unsigned char* row = cairo_image_surface_get_data(surface_) + py * cairo_image_surface_get_stride(surface_);
    uint32_t v;
    // Cairo stores an ARGB32 pixel as one 32-bit word in native byte order, so the shifts below
    // hold on any machine. Its colours are premultiplied by alpha.
    std::memcpy(&v, row + px * 4, 4);
    return {int((v >> 16) & 255), int((v >> 8) & 255), int(v & 255), int(v >> 24)};
  }
  // Counts pixels, not points, and even the faintest antialiased edge counts. The flush lets Cairo
  // finish pending drawing before the bytes are read directly.
  int coveredPixels() {
    cairo_surface_flush(surface_);
    int n = 0, w = cairo_image_surface_get_width(surface_), h = cairo_image_surface_get_height(surface_);
    for (int y = 0; y < h; ++y) {
      const unsigned char* row = cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
      for (int x = 0; x < w; ++x) n += row[x * 4 + 3] != 0;  // alpha (little-endian ARGB)
    }
    return n;
  }
  void save(const std::string& name) {
    const char* dir = std::getenv("QUILLET_ANIMATION_FRAMES");
    if (dir && *dir) cairo_surface_write_to_png(surface_, (std::string(dir) + "/" + name + ".png").c_str());
  }

 private:
  double scale_;
  cairo_surface_t* surface_;
};

// Channels of `c` run from 0 to 1, so kPicture is expected as 51, 153, 255. Alpha must be exactly
// 255, where premultiplied and plain colours are the same; the tolerance leaves room for rounding.
void expectColour(Pixel p, const Rgba& c, const char* what, int tolerance = 3) {
  EXPECT_EQ(p.a, 255) << what;
  EXPECT_NEAR(p.r, c.r * 255, tolerance) << what;
  EXPECT_NEAR(p.g, c.g * 255, tolerance) << what;
  EXPECT_NEAR(p.b, c.b * 255, tolerance) << what;
}

// Each call makes a new painter, which knows of no previous frame and so clears nothing an earlier
// call left elsewhere. The checks at successive times therefore take a fresh Frame each.
void draw(Frame& frame, const OrigamiStage& stage, double t) {
  OrigamiPainter painter(stage.height());
  painter.renderFrame(frame.surface(), stage.sceneAt(t));
}

TEST(OrigamiPainter, DismissFoldsThePictureIntoTheFishAndSwimsAway) {
  // Home on the left: the fish does not turn round, so the fold at 0.84 is alone on the stage.
  OrigamiStage stage(kMonitor, 1);
  auto d = stage.dismissFlight(anim::Snapshot::filled(800, 500, kPicture), Rect{100, 390, 20, 20}, kWindow);
  {
    Frame f;
    draw(f, stage, 0);
    f.save("dismiss-000-flat");
    // The probes lie at the centre and 5 points inside two opposite corners of kWindow, so the
    // sheet must fill the window at time 0.
    expectColour(f.at(640, 400), kPicture, "picture at the centre");
    expectColour(f.at(245, 155), kPicture, "picture near a corner");
    expectColour(f.at(1035, 645), kPicture, "picture near the far corner");
    EXPECT_EQ(f.at(100, 700).a, 0);
  }
  {
    Frame f;
    draw(f, stage, 0.385);
    f.save("dismiss-385-diamond");
    expectColour(f.at(640, 400), kCrease, "crease at the centre");
    for (auto [dx, dy] : {std::pair{100.0, 0.0}, {-100, 0}, {0, 100}, {0, -100}})
      EXPECT_EQ(f.at(640 + dx, 400 + dy).a, 0) << dx << "," << dy;
  }
  {
    Frame f;
    draw(f, stage, 0.84);
    f.save("dismiss-840-fish");
    // Comes to about (595.8, 396.7), left of and just below the centre; the clear probe after it
    // is about (637.7, 378.9).
    expectColour(f.at(640 + (11.6 - 31) * s, 400 + (17.75 - 19.2) * s), kInk, "ink at the eye");
    EXPECT_EQ(f.at(640 + (30 - 31) * s, 400 + (17.75 - 27) * s).a, 0) << "clear inside the body";
    // Without a minimum, an empty frame would also pass the transparency check above.
    EXPECT_GT(f.coveredPixels(), 500);
  }
  {
    Frame f;
    // Comes to 1.03 seconds, when the fish must be away from the centre but still on the stage.
    double mid = 0.82 + 0.42 / 2;
    draw(f, stage, mid);
    f.save("dismiss-mid-flight");
    EXPECT_EQ(f.at(640, 400).a, 0) << "the fish has left the centre";
    EXPECT_GT(f.coveredPixels(), 500);
  }
  {
    Frame f;
    // The Frame is new, so a count of 0 shows that the scene itself is empty at the end, not that
    // older pixels were cleared.
    draw(f, stage, d.end);
    f.save("dismiss-end");
    EXPECT_EQ(f.coveredPixels(), 0);
  }
}

TEST(OrigamiPainter, SummonUnfoldsBackIntoThePicture) {
  OrigamiStage stage(kMonitor, 1);
  double total = stage.summonFlight(anim::Snapshot::filled(800, 500, kPicture), std::nullopt, kWindow);
  Frame start;
  draw(start, stage, 0.02);
  start.save("summon-020-entering");
  EXPECT_EQ(start.at(640, 400).a, 0);
  Frame end;
  // Unlike a dismissal, whose end is empty, a summon still shows the flat sheet at its end, right
  // where the window is.
  draw(end, stage, total);
  end.save("summon-end");
  expectColour(end.at(640, 400), kPicture, "picture at the centre");
  expectColour(end.at(245, 155), kPicture, "picture near a corner");
}

TEST(OrigamiPainter, WritesEveryFrameOfBothWaysForReview) {
  if (!std::getenv("QUILLET_ANIMATION_FRAMES")) GTEST_SKIP() << "QUILLET_ANIMATION_FRAMES is not set";
  auto picture = anim::Snapshot::filled(800, 500, kPicture);
  // Stripes make the fold's halves easy to tell apart.
  auto striped = std::make_shared<anim::Snapshot>(*picture);
  // Squares of 40 pixels whose column and row numbers add up to an odd number turn light grey:
  // (40, 0) does, (40, 40) keeps the picture colour. All four bytes are equal, so channel order
  // does not matter.
  for (int y = 0; y < 500; ++y)
    for (int x = 0; x < 800; ++x)
      if ((x / 40 + y / 40) % 2) std::memset(&striped->pixels[size_t(y * striped->stride + x * 4)], 0xee, 4);
  OrigamiStage out(kMonitor, 1), in(kMonitor, 1);
  auto d = out.dismissFlight(striped, Rect{100, 10, 20, 20}, kWindow);
  double total = in.summonFlight(striped, std::nullopt, kWindow);
  // One painter and one Frame serve both loops, so every frame clears what the one before it drew.
  OrigamiPainter painter(kMonitor.height);
  Frame f;
  char name[64];
  for (int i = 0; i * 0.03 <= d.end; ++i) {
    painter.renderFrame(f.surface(), out.sceneAt(i * 0.03));
    std::snprintf(name, sizeof name, "review-dismiss-%03d", i);
    f.save(name);
  }
  // The extra step puts the last frame just past the end, so the finished picture is among the
  // files.
  for (int i = 0; i * 0.03 <= total + 0.03; ++i) {
    painter.renderFrame(f.surface(), in.sceneAt(i * 0.03));
    std::snprintf(name, sizeof name, "review-summon-%03d", i);
    f.save(name);
  }
}

// A picture whose left half is the picture colour and right half yellow.
std::shared_ptr<anim::Snapshot> halves(int width, int height) {
  // The other half is copied row by row because the two snapshots differ in stride. An odd width
  // leaves its last column in the picture colour.
  auto picture = anim::Snapshot::filled(width, height, kPicture);
  auto other = anim::Snapshot::filled(width / 2, height, Rgba{1, 0.9, 0.1, 1});
  for (int y = 0; y < height; ++y)
    std::memcpy(&picture->pixels[size_t(y * picture->stride + width / 2 * 4)], &other->pixels[size_t(y * other->stride)],
                size_t(width / 2 * 4));
  return picture;
}

TEST(OrigamiPainter, DrawsSharplyAtScaleTwoAndStretchesAPictureOfAnotherSize) {
  const Rgba yellow{1, 0.9, 0.1, 1};
  // At scale 2 a picture of the window's pixel size lands pixel for pixel: the halves
  // meet between two neighbouring pixels.
  OrigamiStage sharp(kMonitor, 2);
  // 1600 x 1000 is the window's 800 x 500 points at scale 2. The halves meet at pixel 1280: x =
  // 639.75 reads pixel 1279 and x = 640.25 reads 1280, and a tolerance of 1 leaves no room for
  // blending.
  sharp.dismissFlight(halves(1600, 1000), std::nullopt, kWindow);
  Frame f2(2);
  draw(f2, sharp, 0);
  f2.save("scale2");
  expectColour(f2.at(639.75, 400), kPicture, "last pixel of the left half", 1);
  expectColour(f2.at(640.25, 400), yellow, "first pixel of the right half", 1);

  // A quarter-size picture is stretched over the window.
  OrigamiStage stretched(kMonitor, 1);
  stretched.dismissFlight(halves(200, 125), std::nullopt, kWindow);
  Frame f1;
  draw(f1, stretched, 0);
  f1.save("stretched");
  expectColour(f1.at(300, 400), kPicture, "left half");
  expectColour(f1.at(980, 400), yellow, "right half");
  // Only one point inside the corners, so the enlarged picture must stay opaque up to its edges
  // instead of fading out there.
  expectColour(f1.at(241, 151), kPicture, "bottom-left corner");
  expectColour(f1.at(1039, 649), yellow, "top-right corner");
}

TEST(OrigamiPainter, AWindowOrPictureWithoutSizeDrawsWithoutBreakingTheContext) {
  OrigamiStage stage(kMonitor, 1);
  stage.dismissFlight(std::make_shared<anim::Snapshot>(), std::nullopt, {300, 300, 0, 0});
  OrigamiPainter painter(stage.height());
  Frame f;
  // A Cairo context keeps its first error for good, so one status check after the loop covers all
  // the frames drawn through it.
  cairo_t* cr = cairo_create(f.surface());
  for (double t = 0; t < 2; t += 0.01) painter.draw(cr, stage.sceneAt(t));
  EXPECT_EQ(cairo_status(cr), CAIRO_STATUS_SUCCESS);
  cairo_destroy(cr);
  // The fish still forms and swims.
  draw(f, stage, 0.84);
  EXPECT_GT(f.coveredPixels(), 500);
}

TEST(OrigamiPainter, RedrawsOnlyTheAreaDrawnNowAndInTheLastFrame) {
  OrigamiStage stage(kMonitor, 1);
  stage.dismissFlight(anim::Snapshot::filled(800, 500, kPicture), std::nullopt, kWindow);
  OrigamiPainter painter(stage.height());
  Frame f;
  Rect first = painter.renderFrame(f.surface(), stage.sceneAt(0));
  // Allows a margin of up to 40 points on either side of the sheet.
  EXPECT_LE(first.width, 800 + 2 * 40);
  EXPECT_GE(first.width, 800);
  Rect second = painter.renderFrame(f.surface(), stage.sceneAt(0.84));
  EXPECT_EQ(second, first.united(painter.bounds(stage.sceneAt(0.84))));
  EXPECT_EQ(f.at(250, 160).a, 0) << "the old sheet is cleared";
  // Nothing shows at 5 seconds, so the area is the fish's alone. The larger area of the first
  // frame must be forgotten by now, not carried along.
  Rect third = painter.renderFrame(f.surface(), stage.sceneAt(5));
  EXPECT_EQ(third, painter.bounds(stage.sceneAt(0.84)));
  EXPECT_EQ(f.coveredPixels(), 0);
  EXPECT_TRUE(painter.renderFrame(f.surface(), stage.sceneAt(6)).empty());
}

}  // namespace
}  // namespace quillet::gtk
