// The desktop test harness itself: each service starts on request, answers, and is gone by
// its process id once stopped.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "testing/child_process.h"
#include "testing/desktop_session.h"
#include "testing/fake_notification_server.h"
#include "testing/main_context_spin.h"

namespace quillet::platform::testing {
namespace {

using namespace std::chrono_literals;

// Signal 0 delivers nothing and only tests for the process. An exited child that has not been
// waited for still exists by this test, so passing it also means the child was reaped.
bool processGone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable set to nothing gives an empty string, not the fallback, so "(unset)" keeps the two
  // states apart.
  return v ? v : fallback;
}

TEST(DesktopSessionTest, XvfbServesADisplayUntilStopped) {
  const std::string before = envOr("DISPLAY", "(unset)");
  XvfbDisplay display;
  ASSERT_TRUE(display.start()) << display.error();
  const pid_t pid = display.pid();
  EXPECT_EQ(envOr("DISPLAY", ""), display.display());
  // The leading colon is dropped: display ":99" has its socket at /tmp/.X11-unix/X99.
  const std::string socket_path = "/tmp/.X11-unix/X" + display.display().substr(1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zeroed and the copy stops one byte short, so the path stays terminated.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  // A socket file could be left over from a dead server; only a successful connection shows that
  // someone listens.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << socket_path;
  ::close(fd);
  display.stop();
  EXPECT_TRUE(processGone(pid));
  // Stopping has to put back the DISPLAY that was there before, or its absence.
  EXPECT_EQ(envOr("DISPLAY", "(unset)"), before);

  DesktopSession session;
  XvfbDisplay* shared = session.display();
  ASSERT_NE(shared, nullptr) << session.error();
  // The session takes the process-wide display rather than starting one of its own, so both calls
  // give the same object.
  EXPECT_EQ(shared, XvfbDisplay::shared(nullptr));  // one display for the process
  EXPECT_EQ(envOr("DISPLAY", ""), shared->display());
}

// Collects signals as their name followed by the printed parameters. GDBus delivers them through
// the main context, so the list grows only while that context is run.
struct Signals {
  std::vector<std::string> seen;
  static void on(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* params,
                 gpointer data) {
    // Printed without type annotations, so an id shows as a bare number. The text is newly
    // allocated and must be freed once copied.
    gchar* text = g_variant_print(params, FALSE);
    static_cast<Signals*>(data)->seen.push_back(std::string(signal) + text);
    g_free(text);
  }
};

TEST(DesktopSessionTest, FakeNotificationServerRecordsCallsAndSendsSignals) {
  auto session = std::make_unique<DesktopSession>();
  FakeNotificationServer* server = session->notifications();
  ASSERT_NE(server, nullptr) << session->error();
  // Checked before connecting, since the session bus lookup below follows this variable and must
  // reach the test's own bus.
  EXPECT_EQ(envOr("DBUS_SESSION_BUS_ADDRESS", ""), session->bus()->address());

  GError* err = nullptr;
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  ASSERT_NE(c, nullptr) << err->message;
  Signals signals;
  // No member name and no first argument are given, so every signal of that interface and path
  // arrives. The handler keeps a pointer to the local list, which is why the subscription ends
  // before the test does.
  const guint sub = g_dbus_connection_signal_subscribe(c, FakeNotificationServer::kName, FakeNotificationServer::kName,
                                                       nullptr, FakeNotificationServer::kPath, nullptr,
                                                       G_DBUS_SIGNAL_FLAGS_NONE, &Signals::on, &signals, nullptr);
  // The arguments are floating and are taken over by the call; a reply belongs to the caller, who
  // must release it. Calls give up after five seconds.
  auto call = [&](const char* method, GVariant* args) {
    GVariant* r = g_dbus_connection_call_sync(c, FakeNotificationServer::kName, FakeNotificationServer::kPath,
                                              FakeNotificationServer::kName, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    EXPECT_NE(r, nullptr) << method << ": " << (err ? err->message : "");
    return r;
  };

  GVariant* info = call("GetServerInformation", nullptr);
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(g_variant_get_type_string(info), "(ssss)");
  g_variant_unref(info);
  EXPECT_EQ(server->serverInformationRequests(), 1u);

  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // Actions go in pairs in one flat list, the key first and then its label.
  g_variant_builder_add(&actions, "s", "default");
  g_variant_builder_add(&actions, "s", "Open");
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("meeting"));
  GVariant* reply = call("Notify", g_variant_new("(susssasa{sv}i)", "Quillet", 0u, "", "Zoom call", "Capture it?",
                                                 &actions, &hints, -1));
  ASSERT_NE(reply, nullptr);
  guint32 id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  // Passing the first id asks for that notification to be replaced. The null builders stand for
  // empty lists of actions and hints.
  GVariant* again = call("Notify", g_variant_new("(susssasa{sv}i)", "Quillet", id, "", "Zoom call", "Still on",
                                                 nullptr, nullptr, 5000));
  ASSERT_NE(again, nullptr);
  g_variant_unref(again);

  ASSERT_TRUE(server->waitForNotifications(2, 5000ms));
  const auto received = server->notifications();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].id, id);
  EXPECT_EQ(received[0].summary, "Zoom call");
  EXPECT_EQ(received[0].body, "Capture it?");
  EXPECT_EQ(received[0].actions, (std::vector<std::string>{"default", "Open"}));
  // Hints are kept in their printed form, so a string carries its single quotes.
  EXPECT_EQ(received[0].hints.at("category"), "'meeting'");
  EXPECT_EQ(received[1].replacesId, id);
  EXPECT_EQ(received[1].id, id);
  EXPECT_EQ(received[1].expireTimeout, 5000);

  server->invokeAction(id, "default");
  server->closeNotification(id, 2);
  // Both signals were sent from the server's side, and the handler has no chance to run until the
  // context spins.
  EXPECT_TRUE(spinUntil([&] { return signals.seen.size() >= 2; }));
  GVariant* closed = call("CloseNotification", g_variant_new("(u)", id));
  if (closed) g_variant_unref(closed);
  EXPECT_EQ(server->closeRequests(), (std::vector<uint32_t>{id}));
  EXPECT_TRUE(spinUntil([&] { return signals.seen.size() >= 3; }));
  const std::string n = std::to_string(id);
  // Reason 2 is the one given to closeNotification above; 3 comes from the server itself in answer
  // to CloseNotification.
  EXPECT_EQ(signals.seen, (std::vector<std::string>{"ActionInvoked(" + n + ", 'default')",
                                                    "NotificationClosed(" + n + ", 2)",
                                                    "NotificationClosed(" + n + ", 3)"}));
  g_dbus_connection_signal_unsubscribe(c, sub);
  g_object_unref(c);
  if (err) g_error_free(err);
}

TEST(DesktopSessionTest, KeyringStartsUnlockedLocksOnRequestAndStops) {
  // Kept outside the block because the keyring object goes away with the session, and its process
  // is checked after that.
  pid_t keyring_pid;
  {
    DesktopSession session;
    GnomeKeyring* keyring = session.keyring();
    ASSERT_NE(keyring, nullptr) << session.error();
    keyring_pid = keyring->pid();
    EXPECT_TRUE(std::filesystem::exists(keyring->home()));
    EXPECT_TRUE(keyring->lock()) << keyring->error();
  }
  EXPECT_TRUE(processGone(keyring_pid));
}

// Run only as the child of the next test: starts every part, tells the parent their process
// ids and ends the process, which must stop them all.
TEST(DesktopSessionChild, StartEverythingAndExit) {
  const char* report = std::getenv("QUILLET_HARNESS_CHILD_REPORT");
  // An ordinary run of the whole program reaches this test too, without the variable, and must not
  // start a second set of services.
  if (!report) GTEST_SKIP() << "run by ProcessEndStopsEverything";
  // Being static, it is destroyed as the process exits, after the test has returned, which is the
  // path being tested.
  static DesktopSession session;  // still running when the process ends
  ASSERT_NE(session.display(), nullptr) << session.error();
  ASSERT_NE(session.keyring(), nullptr) << session.error();
  ASSERT_NE(session.notifications(), nullptr) << session.error();
  // The parent reads the ids in this same order. The stream is a temporary, so the report is
  // flushed and closed by the end of the statement.
  std::ofstream(report) << session.display()->pid() << " " << session.bus()->pid() << " " << session.keyring()->pid();
}

TEST(DesktopSessionTest, ProcessEndStopsEverything) {
  // A writable array, since mkstemp puts the chosen name in place of the X characters.
  char report[] = "/tmp/quillet-harness-XXXXXX";
  const int fd = ::mkstemp(report);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ChildOptions child;
  // Runs this same test program again, narrowed to the child test.
  child.argv = {"/proc/self/exe", "--gtest_filter=DesktopSessionChild.*"};
  child.env = {{"QUILLET_HARNESS_CHILD_REPORT", report}};
  const pid_t pid = startChild(child);
  int status = 0;
  // A minute leaves room for the display, bus, keyring and notification server all to start and
  // stop.
  ASSERT_TRUE(waitForChild(pid, 60000ms, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // If the report is empty these stay zero and the checks below fail first. That matters because
  // kill with 0 addresses the caller's own process group, not a single process.
  pid_t display = 0, bus = 0, keyring = 0;
  std::ifstream(report) >> display >> bus >> keyring;
  ::unlink(report);
  ASSERT_GT(display, 0);
  ASSERT_GT(bus, 0);
  ASSERT_GT(keyring, 0);
  // They were the child's children: once it is gone they are gone or about to be.
  for (pid_t p : {display, bus, keyring}) {
    // The ids are polled, each with five seconds of its own, because these processes are not this
    // one's children and cannot be waited for directly.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!processGone(p) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(processGone(p)) << p;
  }
}

}  // namespace
}  // namespace quillet::platform::testing
