/*
 * Announces one application's badge on the session bus as LauncherEntry Update signals. setBadge
 * stores the newest text; once connected it is sent at once, otherwise the first call starts a
 * single asynchronous connect and the text waits in Impl. The connect callback shares ownership of
 * Impl, so the badge object may be destroyed first; its destructor just cancels the attempt.
 */
#include "quillet/platform/launcher_entry_badge.h"

#include <gio/gio.h>

#include <charconv>

namespace quillet::platform {
namespace {

// Accepts at most 18 bytes because every 18-digit number fits an int64_t, whose maximum has 19
// digits. "12" gives 12, while "●", "12a" and "-5" give nullopt.
std::optional<int64_t> decimalCount(const std::string& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t value = 0;
  const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size() || text.front() == '-') return std::nullopt;
  return value;
}

}  // namespace

struct LauncherEntryBadge::Impl {
  std::string appUri;
  GCancellable* cancellable = g_cancellable_new();
  GDBusConnection* bus = nullptr;
  bool connecting = false;
  bool noBus = false;   // the session bus could not be reached; not tried again
  bool unsent = false;  // a badge waits for the connection
  std::optional<std::string> text;

  ~Impl() {
    g_object_unref(cancellable);
    if (bus) g_object_unref(bus);
  }

  void emit() {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    if (!text) {
      g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(FALSE));
    } else {
      // A mark such as "●" is no number, so the signal then carries count-visible without a count.
      if (std::optional<int64_t> count = decimalCount(*text)) {
        g_variant_builder_add(&props, "{sv}", "count", g_variant_new_int64(*count));
      }
      g_variant_builder_add(&props, "{sv}", "count-visible", g_variant_new_boolean(TRUE));
    }
    // Queued on the connection's own thread; never waits for the bus.
    g_dbus_connection_emit_signal(bus, nullptr, kObjectPath, "com.canonical.Unity.LauncherEntry", "Update",
                                  g_variant_new("(sa{sv})", appUri.c_str(), &props), nullptr);
  }
};

LauncherEntryBadge::LauncherEntryBadge(std::string appUri) : impl_(std::make_shared<Impl>()) {
  impl_->appUri = std::move(appUri);
}

LauncherEntryBadge::~LauncherEntryBadge() { g_cancellable_cancel(impl_->cancellable); }

void LauncherEntryBadge::setBadge(const std::optional<std::string>& text) {
  impl_->text = text;
  if (impl_->bus) {
    impl_->emit();
    return;
  }
  impl_->unsent = true;
  if (impl_->connecting || impl_->noBus) return;
  impl_->connecting = true;
  // The callback holds the state alive; after cancellation it only lets go of it.
  auto* hold = new std::shared_ptr<Impl>(impl_);
  g_bus_get(
      G_BUS_TYPE_SESSION, impl_->cancellable,
      [](GObject*, GAsyncResult* result, gpointer data) {
        // Takes over the heap-held shared_ptr so that every return path releases its share of
        // Impl.
        std::unique_ptr<std::shared_ptr<Impl>> held(static_cast<std::shared_ptr<Impl>*>(data));
        Impl& impl = **held;
        impl.connecting = false;
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_finish(result, &error);
        if (!bus || g_cancellable_is_cancelled(impl.cancellable)) {
          if (bus) g_object_unref(bus);
          // An error other than cancellation ends the attempts: later setBadge calls then only
          // store their text.
          impl.noBus = !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          g_clear_error(&error);
          return;
        }
        impl.bus = bus;
        // After setBadge("1") and setBadge("2") during the connect, this sends a single signal
        // with count 2.
        if (impl.unsent) impl.emit();
        impl.unsent = false;
      },
      hold);
}

}  // namespace quillet::platform
