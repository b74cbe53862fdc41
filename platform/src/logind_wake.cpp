// Wake from sleep through logind: it sends PrepareForSleep(true) before the machine sleeps
// and PrepareForSleep(false) after it woke. The bus connection is made asynchronously; the
// signal comes on the main context that was current when the watch was made.
#include <gio/gio.h>

#include "quillet/platform/wake_watch.h"

namespace quillet::platform {
namespace {

constexpr const char* kName = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kInterface = "org.freedesktop.login1.Manager";

// Owned by the watch; the GLib callbacks hold weak_ptrs to it, so one that runs after the watch is
// gone finds nothing to act on.
struct State {
  std::function<void()> onWake;
  GDBusConnection* connection = nullptr;
  guint subscription = 0;
};

class LogindWakeWatch final : public WakeWatch {
 public:
  LogindWakeWatch(std::function<void()> onWake, const std::string& address)
      : state_(std::make_shared<State>()), cancellable_(g_cancellable_new()) {
    state_->onWake = std::move(onWake);
    auto* weak = new std::weak_ptr<State>(state_);
    // An empty address means the shared system bus; any other opens a private connection to that
    // address, as the tests do.
    if (address.empty()) {
      g_bus_get(G_BUS_TYPE_SYSTEM, cancellable_, &LogindWakeWatch::connected, weak);
    } else {
      g_dbus_connection_new_for_address(
          address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, cancellable_, &LogindWakeWatch::connectedPrivate, weak);
    }
  }

  ~LogindWakeWatch() override {
    // Cancelling comes first so that a pending connect ends early. Its callback still runs and
    // frees its weak_ptr, but can no longer lock the state.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
    if (state_->connection) {
      if (state_->subscription) g_dbus_connection_signal_unsubscribe(state_->connection, state_->subscription);
      g_object_unref(state_->connection);
    }
  }

 private:
  static void connected(GObject*, GAsyncResult* result, gpointer data) {
    // Errors are not collected: a failure shows as a null connection, which finish treats as
    // nothing to watch.
    finish(g_bus_get_finish(result, nullptr), data);
  }
  static void connectedPrivate(GObject*, GAsyncResult* result, gpointer data) {
    finish(g_dbus_connection_new_for_address_finish(result, nullptr), data);
  }
  // No bus (or a cancelled watch): nothing to watch.
  static void finish(GDBusConnection* connection, gpointer data) {
    std::unique_ptr<std::weak_ptr<State>> weak(static_cast<std::weak_ptr<State>*>(data));
    auto state = weak->lock();
    // A connection that arrives after the watch was destroyed has no owner, so its reference is
    // dropped here.
    if (!state || !connection) {
      if (connection) g_object_unref(connection);
      return;
    }
    // From here the state holds the connection's reference, and the watch's destructor releases
    // it.
    state->connection = connection;
    // The subscription gets a weak_ptr of its own, since the one passed to the connect call is
    // deleted when finish returns. GLib frees the new one through the last argument.
    state->subscription = g_dbus_connection_signal_subscribe(
        connection, kName, kInterface, "PrepareForSleep", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &signalled,
        new std::weak_ptr<State>(state), [](gpointer p) { delete static_cast<std::weak_ptr<State>*>(p); });
  }

  static void signalled(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
    // g_variant_get requires a matching type, so a signal with other parameters is ignored before
    // it is read.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    gboolean sleeping = TRUE;
    g_variant_get(parameters, "(b)", &sleeping);
    // The locked shared_ptr keeps the State and its onWake alive during the call, even if the
    // callback destroys the watch.
    auto state = static_cast<std::weak_ptr<State>*>(data)->lock();
    if (!sleeping && state && state->onWake) state->onWake();
  }

  std::shared_ptr<State> state_;
  GCancellable* cancellable_;
};

}  // namespace

std::unique_ptr<WakeWatch> watchLogindWake(std::function<void()> onWake, std::string busAddress) {
  return std::make_unique<LogindWakeWatch>(std::move(onWake), busAddress);
}

}  // namespace quillet::platform
