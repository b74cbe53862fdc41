// A main window's layers on a virtual display: the offline view covers the page below the
// header strip, its button retries, and the download bar shows the model download.
#include <gtest/gtest.h>

#include "quillet/platform/gtk_desktop.h"
#include "testing/desktop_view_host.h"
#include "testing/fake_alerts.h"
#include "testing/fake_desktop.h"
#include "testing/manual_loop.h"
#include "window_layers.h"

#include <gtk/gtk.h>

namespace quillet::gtk {
namespace {

namespace pt = platform::testing;

// The first widget under `root` (itself included) of `type` for which `match` holds.
template <class F>
GtkWidget* find(GtkWidget* root, GType type, F match) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(root, type) && match(root)) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  GtkWidget* found = nullptr;
  for (GList* l = children; l && !found; l = l->next) found = find(GTK_WIDGET(l->data), type, match);
  g_list_free(children);
  return found;
}

TEST(WindowLayersTest, TheOfflineViewCoversThePageBelowTheHeaderAndRetries) {
  ASSERT_TRUE(pt::startToolkit()) << "no display";

  pt::ManualLoop loop;
  pt::FakeWebEngine engine;
  pt::FakeNetworkMonitor network;
  pt::FakeUriOpener opener;
  pt::FakeAlerts alerts;
  pt::FakeDialogs dialogs;
  pt::FakeDesktopSettings desktop;
  const Url address = *Url::parse("https://app.quillet.com/");
  BridgeHostOptions bridge{OriginRules(*WebOrigin::from_url(address), false)};
  bridge.log = [](std::string_view) {};
  WebContentServices services{loop, network, opener, alerts, dialogs, desktop, [](std::string_view) {}};
  WebContentController content(engine, services, bridge, WebViewLook{}, address);

  auto window = platform::createGtkWindow();
  window->setHeaderShown(true, 52);
  window->setFrame({std::nullopt, 800, 600});
  addContentLayers(*window, content, false);
  window->show();
  auto* toplevel = static_cast<GtkWidget*>(window->nativeHandle());

  GtkWidget* retry = find(toplevel, GTK_TYPE_BUTTON, [](GtkWidget* b) {
    const char* label = gtk_button_get_label(GTK_BUTTON(b));
    return label && std::string(label) == kOfflineRetryTitle;
  });
  ASSERT_NE(retry, nullptr);
  EXPECT_FALSE(gtk_widget_is_drawable(retry));  // hidden until the page cannot be reached

  content.showOffline(OfflineReason::not_connected, std::nullopt);
  ASSERT_TRUE(pt::spinUntil([&] { return gtk_widget_is_drawable(retry); }));
  GtkWidget* text = find(toplevel, GTK_TYPE_LABEL, [](GtkWidget* l) {
    return std::string(gtk_label_get_text(GTK_LABEL(l))) == offlineText(OfflineReason::not_connected);
  });
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(gtk_widget_is_drawable(text));
  // The cover starts below the header strip, which stays there to move the window by.
  GtkWidget* cover = gtk_widget_get_parent(gtk_widget_get_parent(retry));
  int x = -1, y = -1;
  ASSERT_TRUE(gtk_widget_translate_coordinates(cover, toplevel, 0, 0, &x, &y));
  EXPECT_GE(y, 52);

  gtk_button_clicked(GTK_BUTTON(retry));
  EXPECT_FALSE(content.offlineView().shown());
  ASSERT_TRUE(pt::spinUntil([&] { return !gtk_widget_is_drawable(retry); }));

  content.modelBar().show(0.4567);
  GtkWidget* bar = find(toplevel, GTK_TYPE_LABEL, [](GtkWidget* l) {
    return std::string(gtk_label_get_text(GTK_LABEL(l))) == modelBarText(0.4567);
  });
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(pt::spinUntil([&] { return gtk_widget_is_drawable(bar); }));

  window.reset();
}

}  // namespace
}  // namespace quillet::gtk
