// Doubles of the summon animation's desktop: a window, overlays that count themselves, and a
// host with one 1920 x 1080 monitor and a compositor unless a test says otherwise.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "quillet/animation/summon_animator.h"

namespace quillet::testing {

// Stands in for the window, overlays and desktop that a summon animation works with, keeping state
// in plain fields that a test can set or read. FakeHost makes the overlays and lends each one its
// Counts, so the numbers remain after the overlays are gone.
struct FakeWindow : SummonWindow {
  // Centred on FakeHost's monitor: 560 + 800 + 560 = 1920 and 290 + 500 + 290 = 1080.
  anim::Rect rect{560, 290, 800, 500};
  double alpha = 1;
  bool visible = true;
  int presents = 0;
  anim::Rect frame() const override { return rect; }
  double opacity() const override { return alpha; }
  void setOpacity(double v) override { alpha = v; }
  void hide() override { visible = false; }
  void present() override {
    visible = true;
    ++presents;
  }
  std::shared_ptr<const anim::Snapshot> snapshot() override { return anim::Snapshot::filled(8, 5, {1, 0, 0, 1}); }
};

struct Counts {
  int alive = 0;
  int most = 0;
  int made = 0;
};

struct FakeOverlay : SummonOverlay {
  // Belongs to the host, which must outlive its overlays because the destructor writes to it.
  Counts& counts;
  std::shared_ptr<const OrigamiStage> stage;
  bool showWorks;
  double alpha = 1;
  bool shown = false;
  bool closed = false;
  FakeOverlay(Counts& c, std::shared_ptr<const OrigamiStage> s, bool works) : counts(c), stage(std::move(s)), showWorks(works) {
    ++counts.made;
    // `most` is a peak: with two alive a third raises it to 3, and it stays there when they go.
    counts.most = std::max(counts.most, ++counts.alive);
  }
  ~FakeOverlay() override { --counts.alive; }
  double opacity() const override { return alpha; }
  void setOpacity(double v) override { alpha = v; }
  bool show() override { return shown = showWorks; }
  void close() override {
    closed = true;
    // Gives up the stage at once, while `alive` drops only on destruction.
    stage.reset();
  }
};

struct FakeHost : SummonHost {
  std::vector<Monitor> screens{{{0, 0, 1920, 1080}, 1}};
  std::optional<size_t> primary = 0;
  bool reduced = false;
  bool composited = true;
  // False makes makeOverlay() return null; overlaysShow instead gives an overlay whose show()
  // fails.
  bool overlaysMade = true;
  bool overlaysShow = true;
  Counts counts;
  // Not owned: it dangles once the caller destroys the overlay, and a failed makeOverlay() leaves
  // it unchanged.
  FakeOverlay* last = nullptr;
  std::vector<Monitor> monitors() const override { return screens; }
  std::optional<size_t> primaryMonitor() const override { return primary; }
  bool reducedMotion() const override { return reduced; }
  bool canFade() const override { return composited; }
  std::unique_ptr<SummonOverlay> makeOverlay(const Monitor&, std::shared_ptr<const OrigamiStage> stage,
                                             platform::Duration) override {
    if (!overlaysMade) return nullptr;
    auto o = std::make_unique<FakeOverlay>(counts, std::move(stage), overlaysShow);
    last = o.get();
    return o;
  }
};

}  // namespace quillet::testing
