#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "quillet/platform/gtk_application.h"

namespace quillet::platform {

namespace {

// One open menu: the picked id, and the owner's answer, given once.
struct MenuState {
  std::function<void(std::optional<std::string>)> done;
  std::optional<std::string> chosen;
  GtkWidget* menu = nullptr;
  bool finished = false;
};

struct ItemData {
  std::shared_ptr<MenuState> state;
  ContextMenuEntry::Kind kind;
  std::string id;
  GtkWidget* view = nullptr;
};

void onItemActivate(GtkMenuItem*, gpointer data) {
  auto* d = static_cast<ItemData*>(data);
  if (d->kind == ContextMenuEntry::Kind::item) {
    d->state->chosen = d->id;
    return;
  }
  if (!WEBKIT_IS_WEB_VIEW(d->view)) return;
  const char* command = d->kind == ContextMenuEntry::Kind::cut    ? WEBKIT_EDITING_COMMAND_CUT
                        : d->kind == ContextMenuEntry::Kind::copy ? WEBKIT_EDITING_COMMAND_COPY
                                                                  : WEBKIT_EDITING_COMMAND_PASTE;
  webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(d->view), command);
}

GtkWidget* buildMenu(const std::vector<ContextMenuEntry>& entries, const std::shared_ptr<MenuState>& state,
                     GtkWidget* view) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& e : entries) {
    if (e.kind == ContextMenuEntry::Kind::separator) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
      continue;
    }
    // A plain label: underscores, "<" and "&" show as they are.
    GtkWidget* item = gtk_menu_item_new_with_label(e.title.c_str());
    if (e.destructive) {
      char* escaped = g_markup_escape_text(e.title.c_str(), -1);
      char* markup = g_strdup_printf("<span foreground=\"#e01b24\">%s</span>", escaped);
      gtk_label_set_markup(GTK_LABEL(gtk_bin_get_child(GTK_BIN(item))), markup);
      g_free(markup);
      g_free(escaped);
    }
    gtk_widget_set_sensitive(item, e.enabled);
    if (!e.submenu.empty()) {
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), buildMenu(e.submenu, state, view));
    } else {
      auto* data = new ItemData{state, e.kind, e.id, view};
      g_signal_connect_data(item, "activate", G_CALLBACK(onItemActivate), data,
                            +[](gpointer d, GClosure*) { delete static_cast<ItemData*>(d); }, GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  return menu;
}

// The event a menu pops up for: the one being handled, when there is one; else a press of
// the secondary button on `window` by the seat's pointer, now (the page asked for the menu
// after its own right click, which GTK has long finished with). GTK takes the pointer and
// the time of its grab from it. Free it with gdk_event_free.
GdkEvent* triggerEvent(GdkWindow* window, const GdkRectangle& at) {
  if (GdkEvent* current = gtk_get_current_event()) return current;
  GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
  event->button.window = GDK_WINDOW(g_object_ref(window));
  event->button.send_event = TRUE;
  event->button.time = GDK_CURRENT_TIME;
  event->button.x = at.x;
  event->button.y = at.y;
  event->button.button = GDK_BUTTON_SECONDARY;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
  if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr) gdk_event_set_device(event, pointer);
  return event;
}

class GtkContextMenus final : public ContextMenus {
 public:
  std::optional<std::pair<double, double>> visibleSize(void* viewWidget) override {
    auto* widget = GTK_WIDGET(viewWidget);
    if (!widget || !gtk_widget_get_mapped(widget)) return std::nullopt;
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    if (!top || !gtk_widget_get_visible(top)) return std::nullopt;
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    return std::make_pair(static_cast<double>(a.width), static_cast<double>(a.height));
  }

  void popup(void* viewWidget, const std::vector<ContextMenuEntry>& entries, double x, double y,
             std::function<void(std::optional<std::string>)> done) override {
    auto* view = GTK_WIDGET(viewWidget);
    auto state = std::make_shared<MenuState>();
    state->done = std::move(done);
    GdkWindow* window = view ? gtk_widget_get_window(view) : nullptr;
    if (!window || entries.empty()) {
      if (state->done) state->done(std::nullopt);
      return;
    }
    GtkWidget* menu = buildMenu(entries, state, view);
    state->menu = menu;
    gtk_menu_attach_to_widget(GTK_MENU(menu), view, nullptr);
    // GTK says "deactivate" before the picked item's "activate": answer from an idle after it.
    auto* held = new std::shared_ptr<MenuState>(state);
    g_signal_connect_data(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer d) {
                            auto s = *static_cast<std::shared_ptr<MenuState>*>(d);
                            g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, +[](gpointer p) -> gboolean {
                              auto* st = static_cast<std::shared_ptr<MenuState>*>(p);
                              auto& m = **st;
                              if (!m.finished) {
                                m.finished = true;
                                if (m.done) m.done(m.chosen);
                                if (m.menu) gtk_widget_destroy(m.menu);
                                m.menu = nullptr;
                              }
                              return G_SOURCE_REMOVE;
                            }, new std::shared_ptr<MenuState>(s),
                            +[](gpointer p) { delete static_cast<std::shared_ptr<MenuState>*>(p); });
                          }),
                          held, +[](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<MenuState>*>(d); },
                          GConnectFlags(0));
    GtkAllocation a;
    gtk_widget_get_allocation(view, &a);
    // The view's own window starts at its allocation when the view has none of its own.
    const int offsetX = gtk_widget_get_has_window(view) ? 0 : a.x;
    const int offsetY = gtk_widget_get_has_window(view) ? 0 : a.y;
    GdkRectangle rect{offsetX + static_cast<int>(x), offsetY + static_cast<int>(y), 1, 1};
    GdkEvent* trigger = triggerEvent(window, rect);
    gtk_menu_popup_at_rect(GTK_MENU(menu), window, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
    gdk_event_free(trigger);
    if (!gtk_widget_get_visible(menu)) {
      // No pointer grab (no recent event): the menu could not open.
      state->finished = true;
      gtk_widget_destroy(menu);
      state->menu = nullptr;
      if (state->done) state->done(std::nullopt);
    }
  }
};

}  // namespace

std::unique_ptr<ContextMenus> createGtkContextMenus() { return std::make_unique<GtkContextMenus>(); }

}  // namespace quillet::platform
