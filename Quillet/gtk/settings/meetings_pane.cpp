/*
 * Builds the Meetings pane's rows once and from then on mirrors the model. A click or toggle goes
 * to MeetingSettings; the model's onChange calls draw(), which copies its state into the widgets.
 * The drawing_ flag separates the user's toggles from those that draw() causes itself.
 */
#include "meetings_pane.h"

namespace quillet::gtk {

MeetingsPane::MeetingsPane(MeetingSettings& model)
    : model_(model),
      detection_(gtk_check_button_new_with_label("Offer to capture when a call starts (Zoom, Teams, Meet in a browser…)")),
      permission_(wrappingLabel("")),
      browsers_(gtk_check_button_new_with_label("Provide system audio to Quillet in your web browsers")),
      browserStatus_(explanationLabel("")),
      models_(wrappingLabel("")),
      modelButton_(gtk_button_new_with_label("Remove More Accurate")),
      modelsNote_(explanationLabel("")) {
  // Takes a reference of its own, so the container stays valid after a parent removes it, until
  // the destructor drops it.
  g_object_ref_sink(grid_.container());
  g_signal_connect(detection_, "toggled", G_CALLBACK(toggled), this);
  g_signal_connect(browsers_, "toggled", G_CALLBACK(toggled), this);
  g_signal_connect(modelButton_, "clicked", G_CALLBACK(clicked), this);
  // There is no permission to open on Linux: the permission row has no button.
  grid_.add("Detection:", detection_);
  grid_.add("", explanationLabel(MeetingSettings::kDetectionNote));
  grid_.add("System audio:", permission_);
  grid_.add("Browsers:", browsers_);
  grid_.add("", browserStatus_);
  grid_.add("Speech models:", models_);
  buttonRow_ = grid_.add("", modelButton_);
  grid_.add("", modelsNote_);
  model_.onChange = [this] { draw(); };
  model_.refresh();
}

MeetingsPane::~MeetingsPane() {
  // The model can outlive the pane, so its callback, which captured `this`, has to go before the
  // widgets do.
  model_.onChange = nullptr;
  for (GtkWidget* widget : {detection_, browsers_, modelButton_}) g_signal_handlers_disconnect_by_data(widget, this);
  gtk_widget_destroy(grid_.container());
  g_object_unref(grid_.container());
}

void MeetingsPane::draw() {
  const auto& s = model_.state();
  // gtk_toggle_button_set_active emits "toggled" at once when the value changes; without the flag,
  // that would go back to the model as the user's choice.
  drawing_ = true;
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(detection_), s.detection);
  gtk_label_set_text(GTK_LABEL(permission_), s.permission.c_str());
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(browsers_), s.browsers);
  setLabel(browserStatus_, s.browserStatus);
  gtk_label_set_text(GTK_LABEL(models_), s.models.c_str());
  gtk_button_set_label(GTK_BUTTON(modelButton_), s.modelButtonTitle.c_str());
  // showRow also sets no-show-all, so the window's gtk_widget_show_all leaves a hidden button
  // hidden.
  grid_.showRow(buttonRow_, !s.modelButtonHidden);
  gtk_label_set_text(GTK_LABEL(modelsNote_), s.modelsNote.c_str());
  drawing_ = false;
}

void MeetingsPane::toggled(GtkToggleButton* button, gpointer data) {
  auto* self = static_cast<MeetingsPane*>(data);
  if (self->drawing_) return;
  const bool on = gtk_toggle_button_get_active(button) && !gtk_toggle_button_get_inconsistent(button);
  if (GTK_WIDGET(button) == self->detection_) {
    self->model_.detectionToggled(on);
  } else {
    self->model_.browsersToggled(on);
  }
}

void MeetingsPane::clicked(GtkButton*, gpointer data) { static_cast<MeetingsPane*>(data)->model_.modelButtonClicked(); }

}  // namespace quillet::gtk
