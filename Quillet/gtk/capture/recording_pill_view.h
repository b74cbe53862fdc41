// The recording pill drawn with GTK: a small dark rounded window that floats above the
// others on every workspace, never takes the focus and stays off the task bar.
#pragma once

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quillet/capture/recording_pill.h"

namespace quillet::gtk {

class RecordingPillWindow final : public RecordingPillView {
 public:
  // Needs GTK initialised on the calling (main) thread.
  RecordingPillWindow();
  ~RecordingPillWindow() override;
  RecordingPillWindow(const RecordingPillWindow&) = delete;
  RecordingPillWindow& operator=(const RecordingPillWindow&) = delete;

  void setHandlers(Handlers handlers) override;
  void render(const PillLook& look) override;
  void setTime(const std::string& time) override;
  std::vector<PillMonitor> monitors() const override;
  bool placesItself() const override;
  void show(std::optional<Point> origin) override;
  void hide() override;
  bool visible() const override;

  // The widgets, for tests.
  struct Widgets {
    GtkWidget* window;
    GtkWidget* dot;
    GtkWidget* time;
    GtkWidget* mascot;
    GtkWidget* meters;
    GtkWidget* line;
    GtkWidget* action;
    GtkWidget* open;
    GtkWidget* pause;
    GtkWidget* stop;
  };
  const Widgets& widgets() const { return w_; }

 private:
  struct Meter;
  static gboolean drawBackground(GtkWidget* widget, cairo_t* cr, gpointer self);
  static gboolean drawDot(GtkWidget* widget, cairo_t* cr, gpointer self);
  static gboolean drawMeter(GtkWidget* widget, cairo_t* cr, gpointer meter);
  static gboolean pressed(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static gboolean configured(GtkWidget* widget, GdkEventConfigure* event, gpointer self);
  static gboolean dragCheck(gpointer self);
  void setMeters(const std::vector<PillLook::Meter>& meters);
  void endDragIfReleased();

  Widgets w_{};
  Handlers handlers_;
  bool paused_ = false;
  std::vector<std::unique_ptr<Meter>> meters_;
  bool dragging_ = false;
  guint dragTimer_ = 0;
};

}  // namespace quillet::gtk
