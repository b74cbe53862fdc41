// Notifications through org.freedesktop.Notifications. Every D-Bus call is asynchronous
// (libnotify's calls block for a round trip, up to the time-out when the server stalls),
// and everything here runs on the main thread: the replies and signals come on the main
// context that was current when the calls were made.
#include <gio/gio.h>

#include <cstring>
#include <deque>
#include <list>
#include <map>

#include "quillet/platform/notifications.h"

namespace quillet::platform {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr int kCallTimeoutMs = 5000;
// Notifications whose clicks we can still route; the oldest is forgotten first.
constexpr size_t kMaxShown = 256;
// Posts waiting behind the one under way (a stalled server answers one call in 5 s); past
// this the oldest waiting post is dropped.
constexpr size_t kMaxWaiting = 32;

// D-Bus strings must be valid UTF-8: bad sequences become U+FFFD (a NUL ends the text).
std::string valid(const std::string& text) {
  gchar* v = g_utf8_make_valid(text.c_str(), -1);
  std::string out(v);
  g_free(v);
  return out;
}

// Expects valid UTF-8, so notify passes the text through valid first.
std::string escaped(const std::string& text) {
  gchar* e = g_markup_escape_text(text.c_str(), -1);
  std::string out(e);
  g_free(e);
  return out;
}

// Works on a copy because stripping GDBus's remote-error prefix changes the message. A null error
// is what call passes on when there is no connection.
std::string describe(const GError* error) {
  if (!error) return "no answer";
  GError* copy = g_error_copy(error);
  g_dbus_error_strip_remote_error(copy);
  std::string out(copy->message);
  g_error_free(copy);
  return out;
}

class DbusNotifications;

// Holds the connection, the queue of posts and the ids of shown notifications. GIO callbacks can
// come after the facade is gone, so their contexts hold a weak_ptr and locking it keeps Impl alive
// while they run. A post travels through post, pump, withConnection, GetCapabilities, Notify and
// sent, which pumps the next.
struct Impl : std::enable_shared_from_this<Impl> {
  using Reply = std::function<void(GDBusMessage* reply, const GError* error)>;
  using Ready = std::function<void(GDBusConnection* connection, const GError* error)>;

  // User data for one call: allocated in call, and freed by a unique_ptr in onReply even if Impl
  // has gone.
  struct CallContext {
    std::weak_ptr<Impl> impl;
    Reply done;
  };
  struct ConnectContext {
    std::weak_ptr<Impl> impl;
    // Tells onConnected which finish function matches the call that was started.
    bool privateBus;
  };
  struct Pending {
    std::string key;
    Notification notification;
  };
  struct Shown {
    std::string owner;  // the unique bus name of the server that gave the id
    uint32_t id;
  };

  Impl(std::string appName, std::string address)
      : appName(valid(appName)), address(std::move(address)), cancellable(g_cancellable_new()) {}

  ~Impl() {
    dropConnection();
    g_object_unref(cancellable);
  }

  // facade is cleared first because it points to an object being destroyed. Cancelled calls still
  // complete, with an error, and so free their contexts.
  void shutdown() {
    facade = nullptr;
    g_cancellable_cancel(cancellable);
    dropConnection();
  }

  // --- connection ---

  void withConnection(Ready then) {
    // A closed connection is noticed on the next use and replaced by a new attempt.
    if (connection && g_dbus_connection_is_closed(connection)) dropConnection();
    if (connection) {
      then(connection, nullptr);
      return;
    }
    // Callers that arrive during an attempt are queued and share its outcome. With a live
    // connection, then has already run before this point.
    waiting.push_back(std::move(then));
    if (connecting) return;
    connecting = true;
    auto* context = new ConnectContext{weak_from_this(), !address.empty()};
    if (address.empty()) {
      g_bus_get(G_BUS_TYPE_SESSION, cancellable, onConnected, context);
    } else {
      g_dbus_connection_new_for_address(
          address.c_str(),
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, cancellable, onConnected, context);
    }
  }

  static void onConnected(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ConnectContext> context(static_cast<ConnectContext*>(data));
    GError* error = nullptr;
    // Finished before Impl is checked, so that a connection arriving too late is still received
    // and released.
    GDBusConnection* c = context->privateBus ? g_dbus_connection_new_for_address_finish(result, &error)
                                             : g_bus_get_finish(result, &error);
    auto self = context->impl.lock();
    if (!self) {
      if (c) g_object_unref(c);
      if (error) g_error_free(error);
      return;
    }
    self->connecting = false;
    if (c) {
      self->connection = c;
      self->subscribe();
    }
    std::vector<Ready> ready;
    // Swapped out first because a waiter may add to waiting while this loop runs: after a failed
    // attempt, sent pumps the next post, which calls withConnection again.
    ready.swap(self->waiting);
    for (Ready& then : ready) then(self->connection, error);
    if (error) g_error_free(error);
  }

  void subscribe() {
    for (const char* signal : {"ActionInvoked", "NotificationClosed"}) {
      // Each subscription has its own heap weak_ptr, deleted by the last argument when GDBus lets
      // the subscription go.
      subscriptions.push_back(g_dbus_connection_signal_subscribe(
          connection, kName, kInterface, signal, kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onSignal,
          new std::weak_ptr<Impl>(weak_from_this()),
          [](gpointer p) { delete static_cast<std::weak_ptr<Impl>*>(p); }));
    }
  }

  void dropConnection() {
    if (!connection) return;
    // The session bus connection is shared within the process and may live on after the unref, so
    // the subscriptions are ended explicitly.
    for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(connection, id);
    subscriptions.clear();
    g_object_unref(connection);
    connection = nullptr;
  }

  void call(const char* method, GVariant* parameters, Reply done) {
    if (!connection) {
      // Sinks and drops the floating reference, as no message will take the parameters over.
      if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
      done(nullptr, nullptr);
      return;
    }
    GDBusMessage* message = g_dbus_message_new_method_call(kName, kPath, kInterface, method);
    if (parameters) g_dbus_message_set_body(message, parameters);
    g_dbus_connection_send_message_with_reply(connection, message, G_DBUS_SEND_MESSAGE_FLAGS_NONE, kCallTimeoutMs,
                                              nullptr, cancellable, onReply,
                                              new CallContext{weak_from_this(), std::move(done)});
    g_object_unref(message);
  }

  static void onReply(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<CallContext> context(static_cast<CallContext*>(data));
    GError* error = nullptr;
    GDBusMessage* reply = g_dbus_connection_send_message_with_reply_finish(G_DBUS_CONNECTION(source), result, &error);
    // A server's refusal arrives as a message too. Turning it into an error means a non-null reply
    // is a real answer.
    if (reply && g_dbus_message_to_gerror(reply, &error)) {
      g_object_unref(reply);
      reply = nullptr;
    }
    // The callbacks capture a raw this, so done runs only while self keeps the Impl alive.
    if (auto self = context->impl.lock()) context->done(reply, error);
    if (reply) g_object_unref(reply);
    if (error) g_error_free(error);
  }

  // --- probing ---

  void probe(std::function<void(Status)> done) {
    withConnection([this, done](GDBusConnection* c, const GError* error) {
      if (!c) {
        done(Status::failed(describe(error)));
        return;
      }
      call("GetServerInformation", nullptr, [done](GDBusMessage* reply, const GError* error) {
        // The content of the answer is not read: any proper reply shows that a server is there.
        done(reply ? Status::success() : Status::failed(describe(error)));
      });
    });
  }

  // --- posting, one Notify at a time so that a replacement always knows the id ---

  void post(const std::string& key, const Notification& notification) {
    // A waiting post under the same key would be replaced at once: it need not go out.
    const size_t first = sending ? 1 : 0;
    // While sending, the front post is under way and must stay, since sent pops it. With a under
    // way and b, c waiting, a new b gives a, c, b.
    for (size_t i = first; i < queue.size(); ++i) {
      if (queue[i].key == key) {
        queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    }
    queue.push_back({key, notification});
    // With 32 waiting, a 33rd drops the oldest of them; the one under way is not counted.
    if (queue.size() - first > kMaxWaiting) queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(first));
    pump();
  }

  // Starts the front post unless one is under way. A failed step also leads to sent, so the queue
  // moves on, and a post that failed is not tried again.
  void pump() {
    if (sending || queue.empty()) return;
    sending = true;
    withConnection([this](GDBusConnection* c, const GError*) {
      if (!c) {
        sent();
        return;
      }
      // Servers that read markup in the body get it escaped, so page text shows as typed.
      call("GetCapabilities", nullptr, [this](GDBusMessage* reply, const GError*) {
        // Without a usable reply these stay as they are, and Notify is still tried, with unescaped
        // text and no id to replace.
        bool markup = false;
        std::string owner;
        if (reply) {
          owner = g_dbus_message_get_sender(reply) ? g_dbus_message_get_sender(reply) : "";
          GVariant* body = g_dbus_message_get_body(reply);
          if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(as)"))) {
            GVariant* caps = g_variant_get_child_value(body, 0);
            // The strings belong to caps, so just the array is freed, and caps is released after
            // the loop.
            const gchar** list = g_variant_get_strv(caps, nullptr);
            for (const gchar** cap = list; *cap; ++cap) markup = markup || std::strcmp(*cap, "body-markup") == 0;
            g_free(list);
            g_variant_unref(caps);
          }
        }
        notify(markup, owner);
      });
    });
  }

  void notify(bool markup, const std::string& owner) {
    // Valid until sent pops the front; the reply callback therefore keeps its own copy of the key.
    const Pending& p = queue.front();
    const Notification& n = p.notification;
    uint32_t replaces = 0;
    // An id counts only with the server that gave it: a restarted server has a new bus name, and
    // the old number may mean something else there. 0 asks for a new notification.
    if (auto it = shown.find(p.key); it != shown.end() && !owner.empty() && it->second.owner == owner) {
      replaces = it->second.id;
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    for (const Notification::Action& a : n.actions) {
      // The list is flat: each action adds its key and then its label.
      g_variant_builder_add(&actions, "s", valid(a.key).c_str());
      g_variant_builder_add(&actions, "s", valid(a.label).c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (!n.sound) g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
    const std::string body = markup ? escaped(valid(n.body)) : valid(n.body);
    // Consumes both builders and copies the strings, so the temporaries may end with this
    // statement.
    GVariant* parameters = g_variant_new("(susssasa{sv}i)", appName.c_str(), replaces, "", valid(n.summary).c_str(),
                                         body.c_str(), &actions, &hints, -1);
    call("Notify", parameters, [this, key = p.key](GDBusMessage* reply, const GError*) {
      GVariant* body = reply ? g_dbus_message_get_body(reply) : nullptr;
      const char* sender = reply ? g_dbus_message_get_sender(reply) : nullptr;
      // A reply of another shape is not remembered, so clicks on that notification are not routed.
      if (body && sender && g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) {
        uint32_t id = 0;
        g_variant_get(body, "(u)", &id);
        remember(key, sender, id);
      }
      sent();
    });
  }

  void sent() {
    queue.pop_front();
    // Cleared before pump, which would otherwise return at once.
    sending = false;
    pump();
  }

  // --- clicks ---

  void remember(const std::string& key, const std::string& owner, uint32_t id) {
    // Removes the key's old entry and any other key holding the same id, so that a key stands once
    // in order and an id leads to one key.
    forget([&](const std::string& k, const Shown& s) { return k == key || (s.owner == owner && s.id == id); });
    shown[key] = Shown{owner, id};
    order.push_back(key);
    while (order.size() > kMaxShown) {
      shown.erase(order.front());
      order.pop_front();
    }
  }

  template <typename Match>
  void forget(Match match) {
    for (auto it = order.begin(); it != order.end();) {
      auto s = shown.find(*it);
      // Both containers lose the entry together, since they must hold the same keys.
      if (s != shown.end() && match(s->first, s->second)) {
        shown.erase(s);
        it = order.erase(it);
      } else {
        ++it;
      }
    }
  }

  // The key of the notification that `sender` numbered `id`. Signals from any other sender
  // are not ours to act on.
  const std::string* keyOf(const char* sender, uint32_t id) const {
    for (const auto& [key, s] : shown) {
      if (s.id == id && sender && s.owner == sender) return &key;
    }
    return nullptr;
  }

  static void onSignal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* signal,
                       GVariant* parameters, gpointer data) {
    // Keeps Impl alive to the end, even if onAction destroys the facade.
    auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock();
    if (!self) return;
    // The type is checked first because g_variant_get requires the format to match the value.
    if (std::strcmp(signal, "ActionInvoked") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
      uint32_t id = 0;
      const gchar* action = nullptr;
      // The & borrows the string from parameters, so action is not freed.
      g_variant_get(parameters, "(u&s)", &id, &action);
      const std::string* key = self->keyOf(sender, id);
      if (key && self->facade && self->facade->onAction) {
        const std::string k = *key, a = action;  // the callback may post and move the map
        self->facade->onAction(k, a);
      }
    } else if (std::strcmp(signal, "NotificationClosed") == 0 && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
      uint32_t id = 0, reason = 0;
      g_variant_get(parameters, "(uu)", &id, &reason);
      // Once closed, the id is no longer offered for replacement, and a later post under the key
      // starts a new notification.
      self->forget([&](const std::string&, const Shown& s) { return s.id == id && sender && s.owner == sender; });
    }
  }

  // Not owned; null once shutdown has run.
  Notifications* facade = nullptr;
  const std::string appName;
  const std::string address;
  GCancellable* cancellable;
  GDBusConnection* connection = nullptr;
  bool connecting = false;
  // Callbacks held until the connection attempt under way ends.
  std::vector<Ready> waiting;
  std::vector<guint> subscriptions;
  // While sending is true, the front is the post under way.
  std::deque<Pending> queue;
  bool sending = false;
  std::map<std::string, Shown> shown;  // by key
  std::list<std::string> order;        // keys of `shown`, oldest first
};

class DbusNotifications final : public Notifications {
 public:
  DbusNotifications(std::string appName, std::string address)
      : impl_(std::make_shared<Impl>(std::move(appName), std::move(address))) {
    impl_->facade = this;
  }
  // A running callback may hold Impl beyond this object, so it is shut down explicitly.
  ~DbusNotifications() override { impl_->shutdown(); }

  void post(const std::string& key, const Notification& notification) override { impl_->post(key, notification); }
  void probe(std::function<void(Status)> done) override { impl_->probe(std::move(done)); }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace

// An empty busAddress selects the session bus.
std::unique_ptr<Notifications> makeDbusNotifications(std::string appName, std::string busAddress) {
  return std::make_unique<DbusNotifications>(std::move(appName), std::move(busAddress));
}

}  // namespace quillet::platform
