/*
 * Puts a watcher object on a private session-bus connection, remembers which sender and path an
 * item registers with, and then queries that item over D-Bus. start() has to run before an item
 * can register, and the property, menu and click calls need the sender and path stored by that
 * registration. They go through call(), which starts an asynchronous call and spins the main
 * context until the reply is in, so an item living in the same process can answer meanwhile. The
 * menu's own path is read from the item first.
 */
#include "testing/fake_tray.h"

#include <gio/gio.h>

#include <stdexcept>

namespace quillet::platform::testing {

void settle() {
  bool done = false;
  g_timeout_add(
      150,
      [](gpointer d) {
        *static_cast<bool*>(d) = true;
        // Makes the timeout fire once; a repeat would write through a pointer to a local that is
        // gone after settle() returns.
        return G_SOURCE_REMOVE;
      },
      &done);
  spinUntil([&] { return done; });
}

namespace {

// GDBus checks incoming calls against this description, which is why start() unpacks "(&s)"
// without testing the argument type.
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

}  // namespace

GDBusConnection* openSessionBusConnection(std::string* why) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  GDBusConnection* bus = nullptr;
  if (address) {
    // The message-bus flag makes GDBus introduce itself to the bus daemon and get a unique name,
    // which owning a name and calling peers depend on.
    bus = g_dbus_connection_new_for_address_sync(address,
                                                 GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                 nullptr, nullptr, &error);
    g_free(address);
  }
  if (!bus && why) *why = error ? error->message : "no session bus";
  g_clear_error(&error);
  return bus;
}

FakeTray::FakeTray() {
  std::string why;
  bus_ = openSessionBusConnection(&why);
  if (!bus_) throw std::runtime_error(why);
}

FakeTray::~FakeTray() {
  // Name and object go before the connection they live on; both ids are still 0 if start() never
  // ran.
  if (owner_) g_bus_unown_name(owner_);
  if (object_) g_dbus_connection_unregister_object(bus_, object_);
  g_object_unref(bus_);
}

void FakeTray::start() {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
         GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeTray*>(data);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
          const gchar* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          // The argument is kept as an object path and the item is reached by the caller's unique
          // name, so an item must register by path. A later registration replaces an earlier one.
          self->itemSender = sender;
          self->itemPath = service;
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
         gpointer) -> GVariant* {
        if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
        if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
        // Reached for the list of registered items, which stays empty even after one has
        // registered.
        return g_variant_new_strv(nullptr, 0);
      },
      nullptr,
      {}};
  // The object is exported before the name is requested, so a client that reacts to the name
  // appearing already finds it.
  object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                              nullptr, nullptr);
  g_dbus_node_info_unref(node);
  owner_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                        nullptr, nullptr, nullptr);
}

// Returns a reference the caller must release, or null on failure or after 5000 ms. Each call
// overwrites lastError, so a success clears it.
GVariant* FakeTray::call(const std::string& path, const char* interface, const char* method, GVariant* params) {
  struct Wait {
    bool done = false;
    GVariant* reply = nullptr;
    std::string error;
  } wait;
  // The callback writes into `wait` on this stack frame, so the function must not return before
  // `done` is set.
  g_dbus_connection_call(
      bus_, itemSender.c_str(), path.c_str(), interface, method, params, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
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

std::string FakeTray::property(const char* name) {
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

std::vector<FakeTray::MenuEntry> FakeTray::menu() {
  std::vector<MenuEntry> entries;
  const std::string path = property("Menu");
  // Asks for the whole tree below root 0 with all properties, though only the root's direct
  // children are read.
  GVariant* reply = call(path, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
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
    // g_variant_lookup leaves its target alone when a key is absent, so an entry without these
    // keys counts as visible and enabled.
    gboolean visible = TRUE, enabled = TRUE;
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "type", "&s", &type);
    g_variant_lookup(props, "visible", "b", &visible);
    g_variant_lookup(props, "enabled", "b", &enabled);
    // The label still points into `props`; storing it as a std::string copies it before the unref
    // below.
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

std::vector<std::string> FakeTray::labels() {
  std::vector<std::string> out;
  for (const MenuEntry& e : menu()) out.push_back(e.label);
  return out;
}

bool FakeTray::click(const std::string& label) {
  // Takes the first match and does not look at `enabled`, so a greyed-out entry is clicked too.
  for (const MenuEntry& e : menu()) {
    if (e.label != label) continue;
    GVariant* reply = call(property("Menu"), "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u));
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  }
  return false;
}

}  // namespace quillet::platform::testing
