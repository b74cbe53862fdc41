/*
 * Shows the settings model in a grid of controls and sends what the user changes back to it. A
 * signal handler calls the model, and when the model calls onChange, draw() copies its whole state
 * into the controls. Setting a control emits the same signals as a click, so drawing_ is held true
 * meanwhile and the handlers return early. The model is kept by reference and must outlive the
 * pane, whose destructor takes the callback out again.
 */
#include "general_pane.h"

namespace quillet::gtk {

namespace {

GtkWidget* check(const char* label) { return gtk_check_button_new_with_label(label); }

void setActive(GtkWidget* toggle, bool on) { gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(toggle), on); }

}  // namespace

GeneralPane::GeneralPane(GeneralSettings& model)
    : model_(model),
      menuBar_(check("Keep Quillet running in the system tray when its window is closed")),
      statusItem_(check("Show Quillet in the system tray")),
      login_(check("Open Quillet when you log in")),
      startHidden_(check("…in the background, ready for the Show Quillet shortcut")),
      note_(explanationLabel("")),
      animation_(gtk_combo_box_text_new()),
      notifications_(check("Show notifications")),
      notificationStatus_(explanationLabel(GeneralSettings::kNotificationWarning)),
      badge_(check("Show today's open tasks on the launcher icon")) {
  // Takes over the floating reference, so the pane keeps the container alive even if a parent
  // destroys it.
  g_object_ref_sink(grid_.container());
  for (GtkWidget* toggle : {menuBar_, statusItem_, login_, startHidden_, notifications_, badge_}) {
    g_signal_connect(toggle, "toggled", G_CALLBACK(toggled), this);
  }
  recorder_.onChange = [this](const Shortcut& shortcut) { model_.shortcutChosen(shortcut); };
  recorder_.onRecording = [this](bool recording) { model_.recordingChanged(recording); };
  for (const auto& choice : animationChoices()) {
    // The stored value becomes the row's id, which draw() selects by and animationChanged() hands
    // back.
    gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(animation_), choice.stored, choice.title);
  }
  g_signal_connect(animation_, "changed", G_CALLBACK(animationChanged), this);

  grid_.add("Window:", menuBar_);
  grid_.add("", statusItem_);
  grid_.add("Show Quillet:", recorder_.widget());
  grid_.add("", note_);
  grid_.add("Animation:", animation_);
  grid_.add("", explanationLabel(GeneralSettings::kAnimationNote));
  grid_.add("Startup:", login_);
  grid_.add("", startHidden_);
  grid_.add("Notifications:", notifications_);
  warningRow_ = grid_.add("", notificationStatus_);
  grid_.add("", badge_);
  grid_.showRow(warningRow_, false);

  // Set before refresh(), so that a change reported from there is drawn.
  model_.onChange = [this] { draw(); };
  model_.refresh();
}

GeneralPane::~GeneralPane() {
  // Cleared first, so the model can no longer draw into widgets that are going away.
  model_.onChange = nullptr;
  for (GtkWidget* widget : {menuBar_, statusItem_, login_, startHidden_, notifications_, badge_, animation_}) {
    g_signal_handlers_disconnect_by_data(widget, this);
  }
  // Destroying takes the container out of its parent; the pane's own reference keeps the pointer
  // valid for the unref.
  gtk_widget_destroy(grid_.container());
  g_object_unref(grid_.container());
}

void GeneralPane::draw() {
  const auto& s = model_.state();
  drawing_ = true;
  setActive(menuBar_, s.menuBar);
  setActive(statusItem_, s.statusItem);
  setActive(login_, s.login);
  setActive(startHidden_, s.startHidden);
  gtk_widget_set_sensitive(startHidden_, s.startHiddenEnabled);
  // While the user is recording a shortcut, a redraw must not overwrite the button's display.
  if (!recorder_.model().recording()) recorder_.show(s.shortcut);
  setLabel(note_, s.note, s.noteIsWarning);
  gtk_combo_box_set_active_id(GTK_COMBO_BOX(animation_), rawValue(s.animation).data());
  setActive(notifications_, s.notifications);
  grid_.showRow(warningRow_, s.notificationWarning);
  setActive(badge_, s.badge);
  drawing_ = false;
}

void GeneralPane::toggled(GtkToggleButton* button, gpointer data) {
  auto* self = static_cast<GeneralPane*>(data);
  if (self->drawing_) return;
  using T = GeneralSettings::Toggle;
  // A box in the inconsistent state counts as off, whatever its active flag says.
  const bool on = gtk_toggle_button_get_active(button) && !gtk_toggle_button_get_inconsistent(button);
  auto* widget = GTK_WIDGET(button);
  // The badge is what remains when no comparison matches, so a new check box without its own
  // branch would be reported as the badge.
  T toggle = T::badge;
  if (widget == self->menuBar_) toggle = T::menuBar;
  else if (widget == self->statusItem_) toggle = T::statusItem;
  else if (widget == self->notifications_) toggle = T::notifications;
  else if (widget == self->startHidden_) toggle = T::startHidden;
  else if (widget == self->login_) toggle = T::login;
  self->model_.toggled(toggle, on);
}

void GeneralPane::animationChanged(GtkComboBox* box, gpointer data) {
  auto* self = static_cast<GeneralPane*>(data);
  if (self->drawing_) return;
  // The id is null when no row is selected, and nothing is reported then.
  if (const char* id = gtk_combo_box_get_active_id(box)) self->model_.animationChosen(id);
}

}  // namespace quillet::gtk
