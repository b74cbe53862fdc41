// The General pane's widgets, drawn from GeneralSettings and handing every action to it.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "pane_layout.h"
#include "quillet/settings/general_settings.h"
#include "shortcut_recorder_button.h"

namespace quillet::gtk {

class GeneralPane {
 public:
  explicit GeneralPane(GeneralSettings& model);
  ~GeneralPane();
  GeneralPane(const GeneralPane&) = delete;
  GeneralPane& operator=(const GeneralPane&) = delete;

  GtkWidget* widget() const { return grid_.container(); }
  ShortcutRecorderButton& recorder() { return recorder_; }

  // The controls, for tests.
  GtkWidget* menuBar() const { return menuBar_; }
  GtkWidget* statusItem() const { return statusItem_; }
  GtkWidget* login() const { return login_; }
  GtkWidget* startHidden() const { return startHidden_; }
  GtkWidget* animation() const { return animation_; }
  GtkWidget* notifications() const { return notifications_; }
  GtkWidget* badge() const { return badge_; }
  GtkWidget* note() const { return note_; }

 private:
  static void toggled(GtkToggleButton* button, gpointer self);
  static void animationChanged(GtkComboBox* box, gpointer self);
  void draw();

  GeneralSettings& model_;
  PaneGrid grid_;
  ShortcutRecorderButton recorder_{"Show Quillet shortcut"};
  GtkWidget* menuBar_;
  GtkWidget* statusItem_;
  GtkWidget* login_;
  GtkWidget* startHidden_;
  GtkWidget* note_;
  GtkWidget* animation_;
  GtkWidget* notifications_;
  GtkWidget* notificationStatus_;
  GtkWidget* badge_;
  int warningRow_ = 0;
  bool drawing_ = false;  // set while the model's state is drawn: no control reports then
};

}  // namespace quillet::gtk
