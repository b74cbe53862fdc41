// The wake watch against a stand-in logind on a private bus: a connection of the test owns
// "org.freedesktop.login1" and sends PrepareForSleep.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>

#include "quillet/platform/wake_watch.h"
#include "testing/desktop_session.h"
#include "testing/main_context_spin.h"

namespace quillet::platform {
namespace {

using namespace std::chrono_literals;

bool spin(const std::function<bool()>& done) { return testing::spinUntil(done, 5s); }

TEST(LogindWakeTest, OnlyTheEndOfASleepIsAWake) {
  testing::DesktopSession session;
  auto* bus = session.bus();
  ASSERT_NE(bus, nullptr) << session.error();
  GDBusConnection* logind = g_dbus_connection_new_for_address_sync(
      bus->address().c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_NE(logind, nullptr);
  bool owned = false;
  const guint owner = g_bus_own_name_on_connection(
      logind, "org.freedesktop.login1", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, gpointer d) { *static_cast<bool*>(d) = true; }, nullptr, &owned, nullptr);
  ASSERT_TRUE(spin([&] { return owned; }));
  auto send = [&](bool sleeping) {
    g_dbus_connection_emit_signal(logind, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", g_variant_new("(b)", sleeping), nullptr);
  };

  int wakes = 0;
  auto watch = watchLogindWake([&] { ++wakes; }, bus->address());
  // The watch subscribes once its connection is up: tell it of a wake until it hears one.
  ASSERT_TRUE(spin([&] {
    send(false);
    return testing::spinUntil([&] { return wakes > 0; }, 100ms);
  }));
  const int before = wakes;
  for (int i = 0; i < 3; ++i) send(true);  // going to sleep is no wake
  send(false);
  ASSERT_TRUE(spin([&] { return wakes > before; }));
  send(false);  // signals arrive in order: once this one is heard, the ones before were too
  ASSERT_TRUE(spin([&] { return wakes > before + 1; }));
  EXPECT_EQ(wakes, before + 2);

  watch.reset();
  send(false);  // a watch that is gone hears nothing and must not crash
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(wakes, before + 2);

  g_bus_unown_name(owner);
  g_object_unref(logind);
}

TEST(LogindWakeTest, NoBusMeansNoWakesAndNoHarm) {
  int wakes = 0;
  auto watch = watchLogindWake([&] { ++wakes; }, "unix:path=/nonexistent/quillet-no-bus");
  watch.reset();  // gone before its connection failed
  auto kept = watchLogindWake([&] { ++wakes; }, "unix:path=/nonexistent/quillet-no-bus");
  for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(wakes, 0);
}

}  // namespace
}  // namespace quillet::platform
