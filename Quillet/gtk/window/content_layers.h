// The widgets over a main window's web view: the offline view and the model download bar.
// Each draws its plain model and hands the user's actions back to it; the model must outlive
// the widget's window or be cleared first (clearing its onChange).
#pragma once

#include <gtk/gtk.h>

#include "quillet/window/offline_view_model.h"

namespace quillet::gtk {

// Covers the page with the application's background colour while shown: the offline icon, the
// title, the model's text and "Try Again" (also Return).
GtkWidget* createOfflineView(OfflineViewModel& model);

// A small rounded panel 18 pixels above the bottom edge, centred, at least 300 pixels wide,
// fading in and out over the model's fade time (at once when `animate` is false).
GtkWidget* createModelDownloadBar(ModelDownloadBarModel& model, bool animate);

}  // namespace quillet::gtk
