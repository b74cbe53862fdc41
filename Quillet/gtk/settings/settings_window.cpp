#include "settings_window.h"

#include <vector>

#include "quillet/platform/modal_dialogs.h"
#include "quillet/settings/settings_frame.h"
#include "quillet/window/main_window_controller.h"

namespace quillet::gtk {

namespace {

// Only X11 lets an application place its windows (Wayland places them itself).
bool positionsWindows(GtkWidget* window) {
  return g_strcmp0(G_OBJECT_TYPE_NAME(gtk_widget_get_display(window)), "GdkX11Display") == 0;
}

}  // namespace

SettingsWindow::SettingsWindow(Preferences& prefs, GeneralSettingsServices general, MeetingSettingsServices meetings)
    : prefs_(prefs), window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)), stack_(gtk_stack_new()) {
  g_object_ref_sink(window_);
  // One of the application's windows: the application's shortcuts (Control+Q, Control+W)
  // work while it has the focus.
  if (GApplication* app = g_application_get_default(); app && GTK_IS_APPLICATION(app)) {
    gtk_window_set_application(GTK_WINDOW(window_), GTK_APPLICATION(app));
  }
  gtk_window_set_title(GTK_WINDOW(window_), "Settings");
  gtk_window_set_default_size(GTK_WINDOW(window_), kSettingsWidth, kSettingsHeight);
  GtkWidget* header = gtk_header_bar_new();
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header), TRUE);
  gtk_header_bar_set_title(GTK_HEADER_BAR(header), "Settings");
  GtkWidget* switcher = gtk_stack_switcher_new();
  gtk_stack_switcher_set_stack(GTK_STACK_SWITCHER(switcher), GTK_STACK(stack_));
  gtk_header_bar_set_custom_title(GTK_HEADER_BAR(header), switcher);
  gtk_window_set_titlebar(GTK_WINDOW(window_), header);

  auto parent = [this] { return alertParent(); };
  general.alerts.parent = parent;
  meetings.alerts.parent = parent;
  general_ = std::make_unique<GeneralSettings>(prefs, std::move(general));
  meetings_ = std::make_unique<MeetingSettings>(prefs, std::move(meetings));
  generalPane_ = std::make_unique<GeneralPane>(*general_);
  meetingsPane_ = std::make_unique<MeetingsPane>(*meetings_);
  gtk_stack_add_titled(GTK_STACK(stack_), generalPane_->widget(), "general", "General");
  gtk_stack_add_titled(GTK_STACK(stack_), meetingsPane_->widget(), "meetings", "Meetings");
  // The switcher shows the tab names: GTK's switcher would show an icon instead of its name,
  // leaving the name to a tooltip.
  // The panes are laid out for the window's width, which is also its least: GTK works out a
  // window's least height at its least width, where every wrapping label is at its narrowest.
  gtk_widget_set_size_request(stack_, kSettingsWidth, -1);
  gtk_container_add(GTK_CONTAINER(window_), stack_);
  g_signal_connect(window_, "delete-event", G_CALLBACK(deleted), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(activeChanged), this);
  placeWindow();
}

SettingsWindow::~SettingsWindow() {
  if (gtk_widget_get_visible(window_)) saveFrame();
  generalPane_->recorder().stop();
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_container_remove(GTK_CONTAINER(stack_), generalPane_->widget());
  gtk_container_remove(GTK_CONTAINER(stack_), meetingsPane_->widget());
  generalPane_.reset();
  meetingsPane_.reset();
  gtk_widget_destroy(window_);
  g_object_unref(window_);
}

void* SettingsWindow::alertParent() const {
  auto* window = GTK_WINDOW(window_);
  return gtk_widget_get_visible(window_) && !platform::showsModalDialog(window) ? window : nullptr;
}

void SettingsWindow::placeWindow() {
  std::vector<platform::ScreenRect> monitors;
  GdkDisplay* display = gtk_widget_get_display(window_);
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle area;
    gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
    monitors.push_back({area.x, area.y, area.width, area.height});
  }
  const auto saved = prefs_.d().stringValue(kSettingsFrameKey);
  auto frame = restoredFrame(saved ? std::optional<std::string_view>(*saved) : std::nullopt, monitors);
  if (frame && positionsWindows(window_)) {
    gtk_window_resize(GTK_WINDOW(window_), frame->width, frame->height);
    gtk_window_move(GTK_WINDOW(window_), frame->position->x, frame->position->y);
  } else {
    if (saved) {
      // Only the size can come back where the window system places windows itself.
      if (auto size = restoredSize(saved)) {
        gtk_window_resize(GTK_WINDOW(window_), size->width, size->height);
      }
    }
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  }
}

void SettingsWindow::saveFrame() {
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  platform::WindowFrame frame{std::nullopt, width, height};
  if (positionsWindows(window_)) {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    frame.position = platform::WindowFrame::Position{x, y};
  }
  prefs_.d().set(kSettingsFrameKey, frameText(frame));
}

std::optional<SettingsWindow::Tab> SettingsWindow::selected() const {
  const char* name = gtk_stack_get_visible_child_name(GTK_STACK(stack_));
  if (!name) return std::nullopt;
  return std::string_view(name) == "meetings" ? Tab::meetings : Tab::general;
}

void SettingsWindow::show(std::optional<Tab> tab, uint32_t time) {
  if (tab) gtk_stack_set_visible_child_name(GTK_STACK(stack_), *tab == Tab::meetings ? "meetings" : "general");
  gtk_widget_show_all(window_);
  gtk_window_present_with_time(GTK_WINDOW(window_), time);
  if (selected() == Tab::meetings) {
    meetings_->refresh();
  } else {
    general_->refresh();
  }
}

void SettingsWindow::close() {
  // A recording that outlived the window would leave the show shortcut unregistered.
  generalPane_->recorder().stop();
  saveFrame();
  gtk_widget_hide(window_);
}

gboolean SettingsWindow::deleted(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<SettingsWindow*>(data)->close();
  return TRUE;  // kept for the next show
}

void SettingsWindow::activeChanged(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<SettingsWindow*>(data);
  if (gtk_window_is_active(GTK_WINDOW(self->window_)) && gtk_widget_get_visible(self->window_)) {
    self->general_->updateNotificationRows();
  }
}

}  // namespace quillet::gtk
