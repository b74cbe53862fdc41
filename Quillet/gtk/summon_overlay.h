// The summon animation on a GTK desktop: the transparent overlay that draws the origami
// stage, the host that finds monitors and says whether an overlay can show at all, and the
// animator's view of a GTK window.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "origami_painter.h"
#include "quillet/platform/clock.h"
#include "quillet/summon_animator.h"

namespace quillet::gtk {

// An override-redirect popup over one monitor with an RGBA visual and an empty input
// shape (clicks go through), redrawn on every frame-clock tick with the stage's scene at
// (clock uptime − start), only where something is drawn now or was last frame.
class SummonOverlayWindow final : public SummonOverlay {
 public:
  SummonOverlayWindow(const Monitor& monitor, std::shared_ptr<const OrigamiStage> stage, platform::Duration start,
                      const platform::Clock& clock);
  ~SummonOverlayWindow() override;
  SummonOverlayWindow(const SummonOverlayWindow&) = delete;
  SummonOverlayWindow& operator=(const SummonOverlayWindow&) = delete;

  bool show() override;
  void close() override;
  double opacity() const override;
  void setOpacity(double value) override;

  GtkWidget* widget() const { return window_; }

 private:
  static gboolean onTick(GtkWidget* widget, GdkFrameClock* clock, gpointer self);
  static gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer self);
  void advance();

  Monitor monitor_;
  std::shared_ptr<const OrigamiStage> stage_;
  platform::Duration start_;
  const platform::Clock& clock_;
  OrigamiPainter painter_;
  anim::Scene scene_;
  anim::Rect drawn_;  // target points of the scene on screen now
  GtkWidget* window_ = nullptr;
  guint tick_ = 0;
};

// Monitors from GDK (the primary one stands for the main screen), reduced motion from
// "gtk-enable-animations", and overlays only where a compositing manager runs on X11 with
// an RGBA visual.
class GtkSummonHost final : public SummonHost {
 public:
  explicit GtkSummonHost(const platform::Clock& clock) : clock_(clock) {}
  std::vector<Monitor> monitors() const override;
  std::optional<size_t> primaryMonitor() const override;
  bool reducedMotion() const override;
  bool canFade() const override;
  std::unique_ptr<SummonOverlay> makeOverlay(const Monitor& monitor, std::shared_ptr<const OrigamiStage> stage,
                                             platform::Duration start) override;

 private:
  const platform::Clock& clock_;
};

// A GTK toplevel as the animator sees it. Holds a reference to the window.
class GtkSummonWindow final : public SummonWindow {
 public:
  explicit GtkSummonWindow(GtkWindow* window);
  ~GtkSummonWindow() override;
  GtkSummonWindow(const GtkSummonWindow&) = delete;
  GtkSummonWindow& operator=(const GtkSummonWindow&) = delete;

  anim::Rect frame() const override;  // the content area, desktop coordinates
  double opacity() const override;
  void setOpacity(double value) override;
  void hide() override;
  void present() override;
  std::shared_ptr<const anim::Snapshot> snapshot() override;

 private:
  GtkWindow* window_;
};

}  // namespace quillet::gtk
