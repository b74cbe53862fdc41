/*
 * Builds the two widget trees laid over the page and ties each to its model. Each create function
 * draws the model's present state and then takes over the model's onChange, so later changes
 * redraw the same widgets. The callbacks hold the model by reference and the widgets by counted
 * reference, which is why the model has to outlive the callback and the button.
 */
#include "content_layers.h"

#include <memory>
#include <string>

#include "quillet/base/preferences.h"
#include "quillet/number_text.h"

namespace quillet::gtk {

namespace {

// Styles this one widget: a provider added to a widget's own style context does not reach its
// children, so "*" matches only the widget itself. The context keeps its own reference to the
// provider, hence the unref at the end.
void addCss(GtkWidget* widget, const std::string& css) {
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

std::string backgroundCss() {
  const auto& c = Preferences::backgroundColor;
  // Adding 0.5 before the cut to int rounds to the nearest step: 0.5 gives 127.5 + 0.5, so 128.
  auto channel = [](double v) { return std::to_string(int(v * 255 + 0.5)); };
  // GTK reads CSS numbers with '.' whatever the locale, so the alpha is written the same way.
  return "* { background-color: rgba(" + channel(c.red) + "," + channel(c.green) + "," + channel(c.blue) + "," +
         format_fixed(c.alpha, 3) + "); }";
}

// Keeps the widgets the model's callback draws alive as long as that callback.
struct Widgets {
  std::vector<GtkWidget*> refs;
  // Takes one reference for each widget, dropped in the destructor. Share it through a shared_ptr:
  // a plain copy would release references it never took.
  explicit Widgets(std::initializer_list<GtkWidget*> widgets) : refs(widgets) {
    for (auto* w : refs) g_object_ref(w);
  }
  ~Widgets() {
    for (auto* w : refs) g_object_unref(w);
  }
  GtkWidget* operator[](size_t i) const { return refs[i]; }
};

}  // namespace

// Replaces any onChange the model had. The click handler and the callback both keep the model's
// address.
GtkWidget* createOfflineView(OfflineViewModel& model) {
  GtkWidget* cover = gtk_event_box_new();
  addCss(cover, backgroundCss());
  GtkWidget* stack = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_halign(stack, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(stack, GTK_ALIGN_CENTER);
  gtk_widget_set_size_request(stack, -1, -1);

  GtkWidget* icon = gtk_image_new_from_icon_name(std::string(kOfflineIconName).c_str(), GTK_ICON_SIZE_DIALOG);
  gtk_image_set_pixel_size(GTK_IMAGE(icon), 36);
  gtk_style_context_add_class(gtk_widget_get_style_context(icon), "dim-label");
  GtkWidget* title = gtk_label_new(nullptr);
  // Escapes the title, so a character such as & in it cannot break the markup.
  gchar* markup = g_markup_printf_escaped("<span size='20pt' weight='semibold'>%s</span>", std::string(kOfflineTitle).c_str());
  gtk_label_set_markup(GTK_LABEL(title), markup);
  g_free(markup);
  GtkWidget* label = gtk_label_new(model.text().c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 48);
  gtk_style_context_add_class(gtk_widget_get_style_context(label), "dim-label");
  GtkWidget* retry = gtk_button_new_with_label(std::string(kOfflineRetryTitle).c_str());
  gtk_widget_set_halign(retry, GTK_ALIGN_CENTER);
  // A button must be able to be the default before gtk_widget_grab_default can make it so.
  gtk_widget_set_can_default(retry, TRUE);
  gtk_widget_set_receives_default(retry, TRUE);
  // The unary plus turns the lambda into a plain function pointer, which G_CALLBACK can cast.
  g_signal_connect(retry, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                     static_cast<OfflineViewModel*>(data)->retryClicked();
                   }),
                   &model);

  for (GtkWidget* w : {icon, title, label, retry}) gtk_box_pack_start(GTK_BOX(stack), w, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(cover), stack);
  gtk_widget_show_all(stack);
  // A later gtk_widget_show_all on the window skips the cover, so it stays hidden until the model
  // asks for it; its contents were shown just above for that reason.
  gtk_widget_set_no_show_all(cover, TRUE);
  gtk_widget_set_visible(cover, model.shown());

  // The callback uses these by position: 0 is the cover, 1 the text, 2 the button.
  auto widgets = std::make_shared<Widgets>(std::initializer_list<GtkWidget*>{cover, label, retry});
  // std::function copies its captures; with the shared_ptr all copies share one set of references,
  // released when the last copy goes.
  model.onChange = [&model, widgets] {
    gtk_label_set_text(GTK_LABEL((*widgets)[1]), model.text().c_str());
    gtk_widget_set_visible((*widgets)[0], model.shown());
    if (model.shown()) gtk_widget_grab_default((*widgets)[2]);  // Return retries
    if (model.shown()) gtk_widget_grab_focus((*widgets)[2]);
  };
  return cover;
}

// The revealer stays in the overlay throughout; the model only switches whether its child is
// revealed.
GtkWidget* createModelDownloadBar(ModelDownloadBarModel& model, bool animate) {
  GtkWidget* revealer = gtk_revealer_new();
  gtk_revealer_set_transition_type(GTK_REVEALER(revealer), GTK_REVEALER_TRANSITION_TYPE_CROSSFADE);
  // GTK wants milliseconds, so 0.25 seconds would be 250; zero switches at once.
  gtk_revealer_set_transition_duration(GTK_REVEALER(revealer),
                                       animate ? guint(ModelDownloadBarModel::kFadeSeconds * 1000) : 0);
  gtk_widget_set_halign(revealer, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(revealer, GTK_ALIGN_END);
  gtk_widget_set_margin_bottom(revealer, 18);

  GtkWidget* panel = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
  gtk_style_context_add_class(gtk_widget_get_style_context(panel), "osd");
  addCss(panel, "* { border-radius: 10px; padding: 10px 14px; }");
  gtk_widget_set_size_request(panel, 300, -1);
  GtkWidget* label = gtk_label_new("");
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  addCss(label, "* { font-size: 12pt; }");
  GtkWidget* bar = gtk_progress_bar_new();
  gtk_box_pack_start(GTK_BOX(panel), label, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(panel), bar, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(revealer), panel);
  // Showing everything does not reveal the panel: that depends on the reveal-child property, which
  // draw sets.
  gtk_widget_show_all(revealer);

  auto widgets = std::make_shared<Widgets>(std::initializer_list<GtkWidget*>{revealer, label, bar});
  auto draw = [&model, widgets] {
    gtk_label_set_text(GTK_LABEL((*widgets)[1]), model.text().c_str());
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR((*widgets)[2]), model.fraction());
    // The accessible name follows the visible text, so assistive tools read the same progress.
    AtkObject* accessible = gtk_widget_get_accessible((*widgets)[0]);
    if (accessible) atk_object_set_name(accessible, model.text().c_str());
    gtk_revealer_set_reveal_child(GTK_REVEALER((*widgets)[0]), model.shown());
  };
  // Draws once by hand, because onChange reports only later changes.
  draw();
  model.onChange = draw;
  return revealer;
}

}  // namespace quillet::gtk
