// One origami animation: the window's picture on a sheet of paper folds into the mascot
// fish, which swims home (or back, unfolding). The stage holds the layer tree and its
// key-frame tracks; what it shows at time t (seconds since the overlay was made) is
// `sceneAt(t)`, a pure function of t.
//
// Overlay space: origin at the monitor's bottom-left corner, y upwards, in points.
// Window frames, monitor frames and home rectangles arrive in desktop coordinates (y
// downwards) and are converted once, here.
#pragma once

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "quillet/animation/layers.h"

namespace quillet {

struct OrigamiColours {
  anim::Rgba paper;  // the sheet
  anim::Rgba ink;    // outlines, the fish's lines and eye, the ripples
  // The application's background colour as paper and its accent colour as ink.
  static OrigamiColours application();
};

class OrigamiStage {
 public:
  using Rect = anim::Rect;
  using Point = anim::Point;

  enum class KeyPath { path, shadowPath, opacity, transform, shadowOpacity, fillColor, lineWidth, strokeEnd };
  using KeyValues = std::variant<std::vector<double>, std::vector<anim::Rgba>, std::vector<anim::Path>,
                                 std::vector<anim::Transform2D>>;

  // One key-frame track of the fold, on the fold's own timeline (0 … foldTotal seconds).
  struct Key {
    int layer = 0;
    KeyPath keyPath = KeyPath::opacity;
    KeyValues values;
    std::vector<double> times;
    std::vector<anim::TimingCurve> timing;  // one per segment
    size_t count() const;
    // Played backwards over `total`: values and curves in reverse order, times t → total − t.
    Key reversed(double total) const;
  };

  struct Delays {
    double hop = 0;  // when the fish reaches home
    double end = 0;  // when the overlay can go
  };

  // The named layers of the fold under `popper`, -1 until the fold is built.
  struct FoldLayers {
    int sheet = -1, face = -1, faceMask = -1, flapSheet = -1, flapFace = -1, crease = -1, tail = -1,
        fin = -1, facets = -1, eye = -1;
  };

  static constexpr double kFoldTotal = 0.84;

  // `monitor` in desktop coordinates (y down); `scale` is its device scale.
  OrigamiStage(const Rect& monitor, double scale, OrigamiColours colours = OrigamiColours::application());

  // Lays the snapshot (none: bare paper) on a sheet where the window is and fills `keys`
  // with the fold's tracks. `window` in desktop coordinates.
  void buildFold(std::shared_ptr<const anim::Snapshot> image, const Rect& window);
  void play(const std::vector<Key>& keys, bool reversed, double span, double speed, double delay);
  void wiggle(double duration, double delay);
  void ripple(Point at, double delay);

  // Folds the window away and flies the fish home; the target is a desktop rectangle.
  Delays dismissFlight(std::shared_ptr<const anim::Snapshot> image, std::optional<Rect> target,
                       const Rect& window);
  // Flies the fish from home to the window and unfolds it; returns the total duration.
  double summonFlight(std::shared_ptr<const anim::Snapshot> image, std::optional<Rect> target,
                      const Rect& window);

  // Where the fish lives in overlay space: the target's middle, or 90 points beyond the
  // nearer side edge at the window centre's height.
  Point homePoint(const std::optional<Rect>& target) const;
  // A desktop rectangle in overlay space.
  Rect toOverlay(const Rect& desktop) const;

  anim::Scene sceneAt(double t) const { return tree_.at(t); }

  const Rect& screenFrame() const { return screenFrame_; }  // desktop coordinates
  double width() const { return screenFrame_.width; }
  double height() const { return screenFrame_.height; }
  double scale() const { return scale_; }
  Point centre() const { return centre_; }
  const std::vector<Key>& keys() const { return keys_; }
  const FoldLayers& fold() const { return fold_; }
  const anim::LayerTree& tree() const { return tree_; }
  int container() const { return container_; }
  int scaler() const { return scaler_; }
  int wiggler() const { return wiggler_; }
  int mirror() const { return mirror_; }
  int popper() const { return popper_; }
  const std::vector<int>& rings() const { return rings_; }

 private:
  void addKey(Key key);  // normalised to cover 0 … foldTotal

  Rect screenFrame_;
  double scale_ = 1;
  OrigamiColours colours_;
  anim::LayerTree tree_;
  int container_ = -1, scaler_ = -1, wiggler_ = -1, mirror_ = -1, popper_ = -1;
  FoldLayers fold_;
  std::vector<int> rings_;
  std::vector<Key> keys_;
  Point centre_;
};

}  // namespace quillet
