// The transparent window above everything in which the summon animation draws the
// origami stage.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "origami_painter.h"
#include "quillet/animation/summon_animator.h"
#include "quillet/platform/clock.h"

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
  // How many times the overlay has drawn a frame so far.
  size_t framesDrawn() const { return frames_; }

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
  size_t frames_ = 0;
};

}  // namespace quillet::gtk
