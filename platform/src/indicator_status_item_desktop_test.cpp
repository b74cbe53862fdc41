// The tray item as a tray host sees it: this test plays the StatusNotifierWatcher on its own
// bus connection, reads the item's properties and its dbusmenu, and clicks menu items.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "quillet/platform/status_item.h"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;

// Runs the default main context until `done` holds or 10 s pass.
bool spinUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  return done();
}

// Spins the loop for a moment so that queued D-Bus traffic is delivered.
void settle() {
  bool done = false;
  g_timeout_add(150, [](gpointer d) { *static_cast<bool*>(d) = true; return G_SOURCE_REMOVE; }, &done);
  spinUntil([&] { return done; });
}

const char kWatcherXml[] =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

// A tray watcher and host on a connection of its own.
class FakeTray {
 public:
  FakeTray() {
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) throw std::runtime_error(error->message);
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus_) throw std::runtime_error(error->message);
  }
  ~FakeTray() {
    if (owner_) g_bus_unown_name(owner_);
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    g_object_unref(bus_);
  }

  // Exports the watcher and takes its well-known name.
  void start() {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakeTray*>(data);
          if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* service = nullptr;
            g_variant_get(params, "(&s)", &service);
            self->itemSender = sender;
            self->itemPath = service;
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
           gpointer) -> GVariant* {
          if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
          if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                                nullptr, nullptr);
    g_dbus_node_info_unref(node);
    owner_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                          nullptr, nullptr, nullptr, nullptr);
  }

  // Calls a method on the item's connection and waits for the answer; null on an error,
  // whose message goes to `lastError`.
  GVariant* call(const std::string& path, const char* interface, const char* method, GVariant* params) {
    struct Wait {
      bool done = false;
      GVariant* reply = nullptr;
      std::string error;
    } wait;
    g_dbus_connection_call(
        bus_, itemSender.c_str(), path.c_str(), interface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          GError* error = nullptr;
          w->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (error) w->error = error->message;
          g_clear_error(&error);
          w->done = true;
        },
        &wait);
    spinUntil([&] { return wait.done; });
    lastError = wait.error;
    return wait.reply;
  }

  // A string or object-path property of the item; "<error>" when it cannot be read.
  std::string property(const char* name) {
    GVariant* reply = call(itemPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!reply) return "<error>";
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
  }

  struct MenuEntry {
    int32_t id;
    std::string label;  // "---" for a separator
    bool enabled;
  };

  // The visible top-level entries of the item's dbusmenu.
  std::vector<MenuEntry> menu() {
    std::vector<MenuEntry> entries;
    const std::string path = property("Menu");
    GVariant* reply = call(path, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii@as)", 0, -1,
                                                                                      g_variant_new_strv(nullptr, 0)));
    if (!reply) return entries;
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      gint32 id = 0;
      GVariant* props = nullptr;
      g_variant_get_child(child, 0, "i", &id);
      props = g_variant_get_child_value(child, 1);
      const gchar* label = "";
      const gchar* type = "";
      gboolean visible = TRUE, enabled = TRUE;
      g_variant_lookup(props, "label", "&s", &label);
      g_variant_lookup(props, "type", "&s", &type);
      g_variant_lookup(props, "visible", "b", &visible);
      g_variant_lookup(props, "enabled", "b", &enabled);
      if (visible) entries.push_back({id, g_strcmp0(type, "separator") == 0 ? "---" : label, enabled != FALSE});
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return entries;
  }

  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (const MenuEntry& e : menu()) out.push_back(e.label);
    return out;
  }

  // Clicks the entry with that label, as a tray host does.
  bool click(const std::string& label) {
    for (const MenuEntry& e : menu()) {
      if (e.label != label) continue;
      GVariant* reply = call(property("Menu"), "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u));
      if (reply) g_variant_unref(reply);
      return reply != nullptr;
    }
    return false;
  }

  std::string itemSender, itemPath, lastError;

 private:
  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
  guint owner_ = 0;
};

class IndicatorStatusItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_FAIL() << "no X display";
    char pattern[] = "/tmp/quillet-tray-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    icons_ = pattern;
    fs::create_directories(icons_ / "hicolor" / "scalable" / "status");
    std::ofstream(icons_ / "hicolor" / "scalable" / "status" / "StatusIcon-symbolic.svg")
        << "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'/>";
  }
  void TearDown() override { fs::remove_all(icons_); }

  fs::path icons_;
};

TEST_F(IndicatorStatusItemTest, ATrayThatStartsLaterSeesTheTitleIconMenuAndItsClicks) {
  std::unique_ptr<StatusItem> item = makeIndicatorStatusItem("quillet", icons_);
  item->setTitle("Quillet");
  item->setIcon({"StatusIcon-symbolic", "text-x-generic-symbolic", "Quillet"});
  std::vector<std::string> chosen;
  auto choose = [&chosen](std::string what) { return [&chosen, what] { chosen.push_back(what); }; };
  item->setMenu({{"Show Quillet", choose("show")},
                 StatusMenuItem::separatorItem(),
                 {"Today", choose("today")},
                 {"Off", choose("off"), false, false}},
                0);
  settle();

  FakeTray tray;
  tray.start();
  ASSERT_TRUE(spinUntil([&] { return !tray.itemPath.empty(); })) << "the item never registered";
  EXPECT_EQ(tray.itemPath, "/org/ayatana/NotificationItem/quillet");
  EXPECT_EQ(tray.property("Title"), "Quillet");
  EXPECT_EQ(tray.property("IconName"), "StatusIcon-symbolic");
  EXPECT_EQ(tray.property("IconThemePath"), icons_.string());
  EXPECT_EQ(tray.property("Status"), "Active");
  EXPECT_EQ(tray.property("Menu"), "/org/ayatana/NotificationItem/quillet/Menu");
  ASSERT_TRUE(spinUntil([&] { return tray.labels().size() == 4; }));
  std::vector<FakeTray::MenuEntry> menu = tray.menu();
  EXPECT_EQ(tray.labels(), (std::vector<std::string>{"Show Quillet", "---", "Today", "Off"}));
  EXPECT_TRUE(menu[0].enabled);
  EXPECT_FALSE(menu[3].enabled);

  ASSERT_TRUE(tray.click("Today"));
  spinUntil([&] { return !chosen.empty(); });
  EXPECT_EQ(chosen, std::vector<std::string>{"today"});

  // A changed title and a missing icon (the stock name instead); a new menu replaces the old.
  item->setTitle("Quillet: capturing a meeting");
  item->setIcon({"StatusIconCapturing-symbolic", "audio-input-microphone-symbolic", "Quillet: capturing a meeting"});
  item->setMenu({{"Stop", choose("stop")}}, std::nullopt);
  settle();
  EXPECT_EQ(tray.property("Title"), "Quillet: capturing a meeting");
  EXPECT_EQ(tray.property("IconName"), "audio-input-microphone-symbolic");
  ASSERT_TRUE(spinUntil([&] { return tray.labels() == std::vector<std::string>{"Stop"}; }));
  ASSERT_TRUE(tray.click("Stop"));
  spinUntil([&] { return chosen.size() == 2; });
  EXPECT_EQ(chosen.back(), "stop");

  // Dropped: the indicator's own bus connection closes, so nothing of it stays on the bus.
  item.reset();
  settle();
  EXPECT_EQ(tray.property("Status"), "<error>");
  EXPECT_NE(tray.lastError.find("ServiceUnknown"), std::string::npos) << tray.lastError;
}

TEST_F(IndicatorStatusItemTest, WithoutATrayHostTheItemStillWorksAsAnObject) {
  // No watcher on the bus: the indicator falls back to the old system tray; nothing fails.
  std::unique_ptr<StatusItem> item = makeIndicatorStatusItem("quillet-fallback", icons_);
  item->setTitle("Quillet");
  item->setIcon({"Missing-symbolic", "text-x-generic-symbolic", "Quillet"});
  item->setMenu({{"Quit Quillet", [] {}}}, 0);
  settle();
  item.reset();
  settle();
}

TEST(IconFolder, LiesBesideTheExecutable) {
  EXPECT_EQ(iconFolderBesideExecutable(), fs::canonical("/proc/self/exe").parent_path() / "icons");
}

}  // namespace
}  // namespace quillet::platform
