// The Meetings pane's widgets, drawn from MeetingSettings and handing every action to it.
#pragma once

#include <gtk/gtk.h>

#include "pane_layout.h"
#include "quillet/settings/meeting_settings.h"

namespace quillet::gtk {

// Holds the model by reference, so the model must outlive the pane. GTK's signal data and
// model_.onChange hold this object's address, so it must stay where it was built.
class MeetingsPane {
 public:
  explicit MeetingsPane(MeetingSettings& model);
  ~MeetingsPane();
  MeetingsPane(const MeetingsPane&) = delete;
  MeetingsPane& operator=(const MeetingsPane&) = delete;

  GtkWidget* widget() const { return grid_.container(); }
  MeetingSettings& model() const { return model_; }

  // The controls, for tests.
  GtkWidget* detection() const { return detection_; }
  GtkWidget* browsers() const { return browsers_; }
  GtkWidget* models() const { return models_; }
  GtkWidget* modelButton() const { return modelButton_; }
  GtkWidget* modelsNote() const { return modelsNote_; }

 private:
  static void toggled(GtkToggleButton* button, gpointer self);
  static void clicked(GtkButton*, gpointer self);
  void draw();

  MeetingSettings& model_;
  PaneGrid grid_;
  GtkWidget* detection_;
  GtkWidget* permission_;
  GtkWidget* browsers_;
  GtkWidget* browserStatus_;
  GtkWidget* models_;
  GtkWidget* modelButton_;
  GtkWidget* modelsNote_;
  // Index that grid_.add() returned for modelButton_'s row: 6, as six rows are added before it.
  int buttonRow_ = 0;
  // True only while draw() runs; toggled() then returns without telling the model.
  bool drawing_ = false;
};

}  // namespace quillet::gtk
