/*
 * Owns the notification name on a bus from inside the test process, answers calls and keeps a
 * record of them. start() connects, registers the object and claims the name on the calling
 * thread, then starts a thread whose loop dispatches incoming calls to Impl::onMethod through a
 * private main context. Notify and CloseNotification calls are recorded under one mutex and wake
 * the waiters, while the test reads copies, waits for a count or sends signals through emit().
 * stop() takes everything down again, including what a start() that failed halfway has left.
 */
#include "testing/fake_notification_server.h"

#include <gio/gio.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quillet::platform::testing {
namespace {

constexpr const char* kInterface = "org.freedesktop.Notifications";

// GDBus checks incoming calls against this description before it runs onMethod, so the format
// strings there can rely on the argument types. A new method needs both an entry here and a branch
// in onMethod.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="CloseNotification">
      <arg type="u" name="id" direction="in"/>
    </method>
    <method name="GetCapabilities">
      <arg type="as" name="capabilities" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" name="name" direction="out"/>
      <arg type="s" name="vendor" direction="out"/>
      <arg type="s" name="version" direction="out"/>
      <arg type="s" name="spec_version" direction="out"/>
    </method>
    <signal name="NotificationClosed">
      <arg type="u" name="id"/>
      <arg type="u" name="reason"/>
    </signal>
    <signal name="ActionInvoked">
      <arg type="u" name="id"/>
      <arg type="s" name="action_key"/>
    </signal>
  </interface>
</node>)";

}  // namespace

struct FakeNotificationServer::Impl {
  // Guards the fields from here to nextId, which the server's thread writes and the test's thread
  // reads. The records only grow, and stop() does not clear them.
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::vector<ReceivedNotification> notifications;
  std::vector<uint32_t> closeRequests;
  size_t infoRequests = 0;
  std::vector<std::string> capabilities{"actions", "body"};
  uint32_t nextId = 1;

  // The mutex does not cover the fields from here on. start() fills them before the server's
  // thread runs, and stop() releases them after joining it.
  std::string error;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  guint registration = 0;
  std::thread thread;

  void emit(const char* signal, GVariant* args) {
    if (!connection) {
      // A new GVariant is floating. Emitting would consume it, so without a connection it is sunk
      // and released here instead of leaking.
      g_variant_unref(g_variant_ref_sink(args));
      return;
    }
    g_dbus_connection_emit_signal(connection, nullptr, kPath, kInterface, signal, args, nullptr);
    // Waits until the signal has been written out, so it does not linger in the send queue when
    // this returns. The null destination above makes it a broadcast.
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  }

  // Runs on the server's thread. Each branch must complete the invocation exactly once, or the
  // caller waits until its call times out.
  static void onMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string name = method;
    if (name == "Notify") {
      ReceivedNotification n;
      const gchar *app_name, *app_icon, *summary, *body;
      GVariantIter *actions, *hints;
      // The "&s" strings point into `params` and are copied into `n` below. The two iterators are
      // allocated for us and must be freed.
      g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app_name, &n.replacesId, &app_icon, &summary, &body,
                    &actions, &hints, &n.expireTimeout);
      n.appName = app_name;
      n.appIcon = app_icon;
      n.summary = summary;
      n.body = body;
      const gchar* action;
      while (g_variant_iter_loop(actions, "&s", &action)) n.actions.emplace_back(action);
      const gchar* hint;
      GVariant* value;
      // The loop call releases `value` before each further step and at the end, so leaving this
      // loop early would leak it. If a hint name occurs twice, the later value wins.
      while (g_variant_iter_loop(hints, "{&sv}", &hint, &value)) {
        gchar* text = g_variant_print(value, TRUE);
        n.hints[hint] = text;
        g_free(text);
      }
      g_variant_iter_free(actions);
      g_variant_iter_free(hints);
      {
        std::lock_guard lock(self->mu);
        // Replacing does not use up a number: calls with replaces_id 0, 0, 1 are answered 1, 2, 1,
        // and the next new one gets 3. All of them stay in the record as separate entries.
        n.id = n.replacesId != 0 ? n.replacesId : self->nextId++;
        self->notifications.push_back(n);
      }
      self->changed.notify_all();
      // The reply goes out after the call is recorded, so a client that has its answer can count
      // on notifications() showing the call.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", n.id));
    } else if (name == "CloseNotification") {
      guint32 id = 0;
      g_variant_get(params, "(u)", &id);
      {
        std::lock_guard lock(self->mu);
        self->closeRequests.push_back(id);
      }
      self->changed.notify_all();
      // A null value stands for an empty reply. It is sent before the signal, and both happen for
      // any id, even one that was never handed out.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      self->emit("NotificationClosed", g_variant_new("(uu)", id, 3u));
    } else if (name == "GetCapabilities") {
      GVariantBuilder builder;
      // Naming the array type up front lets an empty capability list be sent, since there would be
      // no element to infer the type from.
      g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
      {
        std::lock_guard lock(self->mu);
        for (const auto& c : self->capabilities) g_variant_builder_add(&builder, "s", c.c_str());
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &builder));
    } else if (name == "GetServerInformation") {
      {
        std::lock_guard lock(self->mu);
        // Does not wake the waiters, because no wait function looks at this count.
        self->infoRequests++;
      }
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(ssss)", "Quillet test notifications", "Quillet", "1.0", "1.2"));
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }
};

FakeNotificationServer::FakeNotificationServer() : impl_(std::make_unique<Impl>()) {}
// The thread uses Impl through a plain pointer, and destroying a joinable std::thread ends the
// process, so it must be joined before impl_ goes.
FakeNotificationServer::~FakeNotificationServer() { stop(); }

const std::string& FakeNotificationServer::error() const { return impl_->error; }

bool FakeNotificationServer::start(const std::string& bus_address) {
  // Already running: the call succeeds without looking at the address.
  if (impl_->thread.joinable()) return true;
  Impl* d = impl_.get();
  d->context = g_main_context_new();
  d->loop = g_main_loop_new(d->context, FALSE);

  // The connection is made with the server's context as the thread default, so its method
  // calls are dispatched on the server's thread.
  g_main_context_push_thread_default(d->context);
  GError* err = nullptr;
  d->connection = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (d->connection) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&Impl::onMethod, nullptr, nullptr, {}};
    // Registered handlers run in the context that is the thread default at this moment, so this
    // must stay between the push and the pop. The object is registered before the name is claimed,
    // so whoever sees the name finds the object.
    d->registration =
        g_dbus_connection_register_object(d->connection, kPath, node->interfaces[0], &vtable, d, nullptr, &err);
    g_dbus_node_info_unref(node);
  }
  // Stays false when any step fails, which brings all failures to the single cleanup below.
  bool owned = false;
  if (d->registration) {
    // The synchronous call needs no running loop. Method calls that arrive once the name is owned
    // wait in the context until the thread starts.
    GVariant* reply = g_dbus_connection_call_sync(
        d->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", kName, 4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (reply) {
      guint32 result = 0;
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
      owned = result == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
      if (!owned) d->error = std::string(kName) + " already has an owner";
    }
  }
  g_main_context_pop_thread_default(d->context);
  if (err) {
    d->error = err->message;
    g_error_free(err);
  }
  if (!owned) {
    // No thread exists yet, so stop() skips the join and frees only what was made. It leaves the
    // error text for error().
    stop();
    return false;
  }
  d->thread = std::thread([d] {
    g_main_context_push_thread_default(d->context);
    g_main_loop_run(d->loop);
    g_main_context_pop_thread_default(d->context);
  });
  return true;
}

void FakeNotificationServer::stop() {
  Impl* d = impl_.get();
  // The thread goes first, so that no handler is using the connection while it is being released.
  // Closing the connection then makes the bus give up the name. Pointers are nulled as they are
  // freed, which makes a second stop() harmless and a later start() possible.
  if (d->thread.joinable()) {
    g_main_loop_quit(d->loop);
    d->thread.join();
  }
  if (d->connection) {
    if (d->registration) g_dbus_connection_unregister_object(d->connection, d->registration);
    d->registration = 0;
    g_dbus_connection_close_sync(d->connection, nullptr, nullptr);
    g_object_unref(d->connection);
    d->connection = nullptr;
  }
  if (d->loop) {
    // Let the context drop what the connection left queued for it.
    while (g_main_context_iteration(d->context, FALSE)) {
    }
    g_main_loop_unref(d->loop);
    d->loop = nullptr;
  }
  if (d->context) {
    g_main_context_unref(d->context);
    d->context = nullptr;
  }
}

std::vector<ReceivedNotification> FakeNotificationServer::notifications() const {
  std::lock_guard lock(impl_->mu);
  return impl_->notifications;
}

std::vector<uint32_t> FakeNotificationServer::closeRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closeRequests;
}

size_t FakeNotificationServer::serverInformationRequests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->infoRequests;
}

// Counts all calls since construction, not since the last wait: after two notifications, wait for
// 3 to catch the next one. Calls that came earlier count too, so it may return at once.
bool FakeNotificationServer::waitForNotifications(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->notifications.size() >= count; });
}

bool FakeNotificationServer::waitForCloseRequests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->closeRequests.size() >= count; });
}

// Neither the id nor the key is compared with what was received. Without a connection nothing is
// sent.
void FakeNotificationServer::invokeAction(uint32_t id, const std::string& action_key) {
  impl_->emit("ActionInvoked", g_variant_new("(us)", id, action_key.c_str()));
}

// Leaves closeRequests() alone, which holds only what clients asked for.
void FakeNotificationServer::closeNotification(uint32_t id, uint32_t reason) {
  impl_->emit("NotificationClosed", g_variant_new("(uu)", id, reason));
}

void FakeNotificationServer::setCapabilities(std::vector<std::string> capabilities) {
  std::lock_guard lock(impl_->mu);
  impl_->capabilities = std::move(capabilities);
}

}  // namespace quillet::platform::testing
