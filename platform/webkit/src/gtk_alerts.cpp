// Alerts as GtkMessageDialogs. They are shown and answered through the "response" signal,
// never with gtk_dialog_run, whose nested main loop would deliver bridge messages and timers
// in the middle of whatever code showed the alert.
#include <gtk/gtk.h>

#include "quillet/platform/webkit_engine.h"

namespace quillet::platform {

namespace {

// State of one alert between show() and its answer. The signal connection owns it, so it is freed
// with the dialog even if no response ever comes.
struct Pending {
  std::function<void(size_t)> done;
  size_t escapeButton = 0;
  size_t buttons = 0;
};

void onResponse(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  // Response ids are button indexes. Escape or closing the window gives a negative id instead:
  // with two buttons, 1 stays 1, while GTK_RESPONSE_DELETE_EVENT (-4) becomes escapeButton.
  size_t button = response >= 0 && static_cast<size_t>(response) < pending->buttons ? static_cast<size_t>(response)
                                                                                     : pending->escapeButton;
  // Taken out first, since destroying the dialog frees its holder; the callback then runs with the
  // dialog already gone.
  auto done = std::move(pending->done);
  gtk_widget_destroy(GTK_WIDGET(dialog));  // frees `pending`
  if (done) done(button);
}

GtkMessageType messageType(Alert::Style style) {
  switch (style) {
    case Alert::Style::warning: return GTK_MESSAGE_WARNING;
    case Alert::Style::critical: return GTK_MESSAGE_ERROR;
    default: return GTK_MESSAGE_INFO;
  }
}

class GtkAlerts final : public Alerts {
 public:
  void show(const Alert& alert, void* parent, std::function<void(size_t)> done) override {
    GtkWindow* window = parent ? GTK_WINDOW(parent) : nullptr;
    // The text goes through "%s" because GTK expects a printf format, and a percent sign in a
    // message must stay literal.
    GtkWidget* dialog =
        gtk_message_dialog_new(window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                               messageType(alert.style), GTK_BUTTONS_NONE, "%s", alert.message.c_str());
    if (!alert.informative.empty()) {
      gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.informative.c_str());
    }
    std::vector<Alert::Button> buttons = alert.buttons;
    // The dialog is made without buttons of its own, so an empty list needs one here; it also
    // keeps size() - 1 below from wrapping around.
    if (buttons.empty()) buttons.push_back({"OK", false});
    for (size_t i = 0; i < buttons.size(); ++i) {
      GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].title.c_str(), static_cast<gint>(i));
      if (buttons[i].destructive) {
        gtk_style_context_add_class(gtk_widget_get_style_context(button), "destructive-action");
      }
    }
    // An index outside the list is ignored. The focus moves too, because Return presses a focused
    // button ahead of the default one.
    if (alert.returnButton && *alert.returnButton < buttons.size()) {
      gint index = static_cast<gint>(*alert.returnButton);
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), index);
      gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), index));
    }
    // Escape falls back to the last button, index 2 of three, unless the alert names a valid one.
    auto* pending = new Pending{std::move(done), buttons.size() - 1, buttons.size()};
    if (alert.escapeButton && *alert.escapeButton < buttons.size()) pending->escapeButton = *alert.escapeButton;
    g_signal_connect_data(dialog, "response", G_CALLBACK(onResponse), pending,
                          [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
    if (!window) gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_present(GTK_WINDOW(dialog));  // brings the application forward when it has no parent
  }
};

}  // namespace

std::unique_ptr<Alerts> createGtkAlerts() { return std::make_unique<GtkAlerts>(); }

}  // namespace quillet::platform
