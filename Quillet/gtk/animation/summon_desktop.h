// The summon animation's view of a GTK desktop: its monitors, whether overlays and
// window fades can show, and a GTK window as the animator sees it.
#pragma once

#include <gtk/gtk.h>

#include "quillet/animation/summon_animator.h"
#include "quillet/platform/clock.h"

namespace quillet::gtk {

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
