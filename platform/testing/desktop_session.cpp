/*
 * Runs real desktop services as child processes for tests. Each start() launches its child and
 * waits for a sign that it serves: a line on an inherited pipe for the display and the bus, an
 * answer over D-Bus for the keyring. The display and the bus then publish their address in this
 * process's environment. These two live once per process through processPart, while a
 * DesktopSession owns its keyring and notification server and hands them the bus address. A
 * start() that fails midway undoes its work, mostly through the same stop() that ends a running
 * service.
 */
#include "testing/desktop_session.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/child_process.h"
#include "testing/fake_notification_server.h"

namespace quillet::platform::testing {
namespace {

using namespace std::chrono_literals;

// Bounds each wait for a service: the line from Xvfb, the line from dbus-daemon and the keyring's
// polling loop.
constexpr auto kStartTimeout = 60s;

// mkdtemp overwrites the six X characters in place, so it needs a writable string of its own.
// Callers test for the empty result, which means that no folder was made.
std::string makeFolder(const char* prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return {};
  return tmpl;
}

// Clears the name too, so a second call returns at once. The error-code overload keeps a
// file-system error from throwing, which matters because destructors get here through stop().
void removeFolder(std::string& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  folder.clear();
}

// A line counts as complete only with its newline: "1" alone could be the start of "107\n".
bool endsWithNewline(const std::string& text) { return !text.empty() && text.back() == '\n'; }

// Without a newline, find gives npos and substr keeps the whole text. Empty input stays empty,
// which both callers treat as no answer.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Remembers an environment variable, sets it, and puts it back later.
void replaceEnv(const char* name, const std::string& value, std::string* previous, bool* had_previous) {
  const char* old = std::getenv(name);
  *had_previous = old != nullptr;
  // Copied before setenv, which may invalidate the pointer that getenv gave.
  if (old) *previous = old;
  ::setenv(name, value.c_str(), 1);
}

// A variable that was absent is removed again, not set to an empty string, because getenv tells
// the two apart.
void restoreEnv(const char* name, const std::string& previous, bool had_previous) {
  if (had_previous) {
    ::setenv(name, previous.c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// A private connection to the bus, for the harness's own calls.
GDBusConnection* connectTo(const std::string& address, std::string* error) {
  GError* err = nullptr;
  // The message-bus flag makes GLib send the Hello call that a bus expects first from a client.
  // The caller owns the returned reference.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  if (!c) {
    *error = err->message;
    g_error_free(err);
  }
  return c;
}

// Waits at most 5000 ms. The call consumes a floating `args`, and a reply whose type differs from
// `reply` counts as an error. The caller must unref the result; null means failure, with the
// message in `error` if one was passed.
GVariant* callSecrets(GDBusConnection* c, const char* method, GVariant* args, const GVariantType* reply,
                      std::string* error) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                            "org.freedesktop.Secret.Service", method, args, reply,
                                            G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &err);
  if (!r && error) *error = err->message;
  if (err) g_error_free(err);
  return r;
}

// The default collection's object path, when the service has one.
std::string defaultCollection(GDBusConnection* c, std::string* error) {
  GVariant* r = callSecrets(c, "ReadAlias", g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"), error);
  if (!r) return {};
  const gchar* path = nullptr;
  g_variant_get(r, "(&o)", &path);
  // "&o" only borrows the string from the reply, so it is copied before the reply is released.
  std::string result = path;
  g_variant_unref(r);
  // The service answers "/" when no collection has the alias. That is a valid reply, so the result
  // is empty while `error` stays untouched.
  return result == "/" ? std::string() : result;
}

// A failed read counts as locked, so the polling loop in GnomeKeyring::start simply tries again.
bool collectionUnlocked(GDBusConnection* c, const std::string& path) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(
      c, "org.freedesktop.secrets", path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &err);
  if (!r) {
    g_error_free(err);
    return false;
  }
  GVariant* v = nullptr;
  // Get wraps the property in a variant. "v" hands out a new reference to its content, so both
  // that and the reply need an unref.
  g_variant_get(r, "(v)", &v);
  const bool locked = g_variant_get_boolean(v);
  g_variant_unref(v);
  g_variant_unref(r);
  return !locked;
}

}  // namespace

// One instance of `T` for the whole process, started on the first call and stopped by an
// exit handler; null, with `error` set, when it cannot start (a later call does not retry).
template <typename T>
T* processPart(std::string* error) {
  // Each T gets its own three statics, so a display that failed does not affect the bus. `tried`
  // is set before start() runs, and `failure` repeats the first message to later callers.
  static T* part = nullptr;
  static std::string failure;
  static bool tried = false;
  if (!tried) {
    tried = true;
    auto* started = new T();
    if (started->start()) {
      part = started;
      // Only stop() runs at exit; the object is not deleted, so pointers handed out earlier stay
      // valid. The lambda needs no capture because `part` is static, which lets it convert to the
      // plain function pointer atexit takes. Handlers run in reverse order of registration.
      std::atexit([] { part->stop(); });
    } else {
      failure = started->error();
      delete started;
    }
  }
  if (!part && error) *error = failure;
  return part;
}

// ---- Xvfb ----

XvfbDisplay* XvfbDisplay::shared(std::string* error) { return processPart<XvfbDisplay>(error); }

bool XvfbDisplay::start() {
  if (pid_ > 0) return true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "cannot make a pipe";
    return false;
  }
  ChildOptions options;
  // With -displayfd, Xvfb picks a free display number itself and writes it to that descriptor:
  // "99\n" becomes ":99".
  options.argv = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                  "-noreset"};
  options.inheritFd = fds[1];
  pid_ = startChild(options);
  ::close(fds[1]);
  // This process has closed its copy of the write end by now; otherwise the pipe could not reach
  // end of file if Xvfb died.
  const std::string number = firstLine(readUntil(fds[0], kStartTimeout, endsWithNewline));
  ::close(fds[0]);
  if (pid_ < 0 || number.empty()) {
    error_ = pid_ < 0 ? "cannot fork" : "Xvfb did not report a display (is it installed?)";
    // Ends a child that started but stayed silent. display_ is still empty, so stop() leaves
    // DISPLAY alone.
    stop();
    return false;
  }
  display_ = ":" + number;
  replaceEnv("DISPLAY", display_, &previous_, &hadPrevious_);
  return true;
}

void XvfbDisplay::stop() {
  if (pid_ > 0) {
    stopChild(pid_);
    pid_ = -1;
  }
  if (!display_.empty()) {
    restoreEnv("DISPLAY", previous_, hadPrevious_);
    display_.clear();
  }
}

// ---- D-Bus session bus ----

SessionBus* SessionBus::shared(std::string* error) { return processPart<SessionBus>(error); }

bool SessionBus::start() {
  if (pid_ > 0) return true;
  folder_ = makeFolder("quillet-bus");
  if (folder_.empty()) {
    error_ = "cannot make a temporary folder";
    return false;
  }
  {
    // A session bus that serves no activatable services and lets everyone talk to everyone.
    std::ofstream cfg(folder_ + "/session.conf");
    // The stream is destroyed at the end of this block, which writes the file out before the
    // daemon reads it. With unix:dir= the daemon chooses the socket name, so the full address is
    // known only from --print-address.
    cfg << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:dir="
        << folder_
        << "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "cannot make a pipe";
    removeFolder(folder_);
    return false;
  }
  ChildOptions options;
  // --nofork keeps the daemon under the pid that startChild returned, the one stop() uses.
  options.argv = {"dbus-daemon", "--config-file=" + folder_ + "/session.conf", "--nofork", "--nopidfile",
                  "--print-address=" + std::to_string(fds[1])};
  options.outputPath = folder_ + "/dbus-daemon.log";
  options.inheritFd = fds[1];
  pid_ = startChild(options);
  ::close(fds[1]);
  address_ = firstLine(readUntil(fds[0], kStartTimeout, endsWithNewline));
  ::close(fds[0]);
  if (pid_ < 0 || address_.empty()) {
    error_ = "dbus-daemon did not report its address; see " + folder_ + "/dbus-daemon.log";
    stop();
    return false;
  }
  // Must come before g_bus_get_sync, which finds the session bus through this variable.
  replaceEnv("DBUS_SESSION_BUS_ADDRESS", address_, &previous_, &hadPrevious_);
  // Take GLib's one session-bus connection now and keep it, so that every user in this
  // process shares it and the process is not ended when the bus stops.
  GError* err = nullptr;
  GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!c) {
    error_ = std::string("cannot connect to the new bus: ") + err->message;
    g_error_free(err);
    stop();
    return false;
  }
  g_dbus_connection_set_exit_on_close(c, FALSE);
  connection_ = c;
  return true;
}

// Undoes start() backwards: the connection closes while the daemon still runs, and the folder that
// holds the socket goes last. Each step checks its own member, so a partial start undoes only what
// it reached.
void SessionBus::stop() {
  if (connection_) {
    auto* c = static_cast<GDBusConnection*>(connection_);
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    connection_ = nullptr;
  }
  if (pid_ > 0) {
    stopChild(pid_);
    pid_ = -1;
  }
  if (!address_.empty()) {
    restoreEnv("DBUS_SESSION_BUS_ADDRESS", previous_, hadPrevious_);
    address_.clear();
  }
  removeFolder(folder_);
}

// ---- gnome-keyring ----

bool GnomeKeyring::start(const std::string& bus_address) {
  if (pid_ > 0) return true;
  busAddress_ = bus_address;
  folder_ = makeFolder("quillet-keyring");
  if (folder_.empty()) {
    error_ = "cannot make a temporary folder";
    return false;
  }
  home_ = folder_ + "/home";
  const std::string runtime = folder_ + "/run";
  std::filesystem::create_directories(home_ + "/.local/share/keyrings");
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);

  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    error_ = "cannot make a pipe";
    stop();
    return false;
  }
  ChildOptions options;
  // --foreground keeps the daemon under pid_, and --unlock makes it read the login password from
  // standard input.
  options.argv = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"};
  // HOME and the XDG folders point into folder_, so the keyring files land there and go away with
  // it. These settings are for the child; this process's environment stays as it is.
  options.env = {{"HOME", home_},
                 {"XDG_DATA_HOME", home_ + "/.local/share"},
                 {"XDG_CONFIG_HOME", home_ + "/.config"},
                 {"XDG_CACHE_HOME", home_ + "/.cache"},
                 {"XDG_RUNTIME_DIR", runtime},
                 {"DBUS_SESSION_BUS_ADDRESS", bus_address}};
  // Without a display it can show no prompt at all.
  options.unsetEnv = {"DISPLAY", "WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK"};
  options.outputPath = folder_ + "/gnome-keyring.log";
  options.stdinFd = in[0];
  pid_ = startChild(options);
  ::close(in[0]);
  // The password on standard input, then end of file.
  const std::string password = kPassword;
  // The 20 bytes fit well within a pipe's buffer, so this write does not wait for the daemon to
  // read.
  const bool sent = ::write(in[1], password.data(), password.size()) == static_cast<ssize_t>(password.size());
  ::close(in[1]);
  if (pid_ < 0 || !sent) {
    error_ = "cannot start gnome-keyring-daemon";
    stop();
    return false;
  }

  GDBusConnection* c = connectTo(bus_address, &error_);
  if (!c) {
    stop();
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  bool ready = false;
  // A running daemon may not serve yet, so this polls until the default collection exists and is
  // unlocked. The child check ends the loop early if the daemon has exited. One round makes up to
  // two calls of 5 seconds each, so the wait can pass the deadline by about 10 seconds.
  while (!ready && std::chrono::steady_clock::now() < deadline && !waitForChild(pid_, 0ms)) {
    // Calls are expected to fail until the service is on the bus, so their messages stay out of
    // error_.
    std::string ignored;
    const std::string path = defaultCollection(c, &ignored);
    ready = !path.empty() && collectionUnlocked(c, path);
    if (!ready) std::this_thread::sleep_for(20ms);
  }
  g_object_unref(c);
  if (!ready) {
    error_ = "gnome-keyring did not offer an unlocked default collection; see " + folder_ + "/gnome-keyring.log";
    stop();
    return false;
  }
  return true;
}

void GnomeKeyring::stop() {
  if (pid_ > 0) {
    stopChild(pid_);
    pid_ = -1;
  }
  removeFolder(folder_);
  home_.clear();
}

bool GnomeKeyring::lock() {
  GDBusConnection* c = connectTo(busAddress_, &error_);
  if (!c) return false;
  bool done = false;
  const std::string path = defaultCollection(c, &error_);
  if (!path.empty()) {
    const char* paths[] = {path.c_str(), nullptr};
    // "^ao" reads a null-terminated C array, hence the final nullptr in `paths`.
    GVariant* r = callSecrets(c, "Lock", g_variant_new("(^ao)", paths), G_VARIANT_TYPE("(aoo)"), &error_);
    if (r) {
      GVariantIter* locked = nullptr;
      const gchar* prompt = nullptr;
      g_variant_get(r, "(ao&o)", &locked, &prompt);
      // One path went in, so one must come back as locked; a prompt of "/" means that none is
      // needed.
      done = g_variant_iter_n_children(locked) == 1 && std::string(prompt) == "/";
      if (!done) error_ = "the Secret Service asked for a prompt to lock";
      // `prompt` points into `r`, so the reply is released only after the comparison above.
      g_variant_iter_free(locked);
      g_variant_unref(r);
    }
  }
  g_object_unref(c);
  return done;
}

// ---- DesktopSession ----

DesktopSession::DesktopSession() = default;

// The explicit resets keep this order even if the members are rearranged. The bus that both use is
// left running.
DesktopSession::~DesktopSession() {
  notifications_.reset();
  keyring_.reset();
}

namespace {

// Starts `part` unless it runs already; null, with `error` set, when it cannot start.
template <typename T, typename... Args>
T* startOnce(std::unique_ptr<T>& part, std::string& error, const Args&... args) {
  // `part` is filled only after start() succeeds. A failed object is destroyed here, so unlike
  // processPart the next call tries again.
  if (!part) {
    auto started = std::make_unique<T>();
    if (!started->start(args...)) {
      error = started->error();
      return nullptr;
    }
    part = std::move(started);
  }
  return part.get();
}

}  // namespace

// error_ keeps the last failure and a later success does not clear it, so callers must test the
// pointer first.
XvfbDisplay* DesktopSession::display() { return XvfbDisplay::shared(&error_); }

SessionBus* DesktopSession::bus() { return SessionBus::shared(&error_); }

// The bus comes first because start() needs its address. If the bus fails, its message is already
// in error_.
GnomeKeyring* DesktopSession::keyring() {
  if (keyring_) return keyring_.get();
  SessionBus* b = bus();
  return b ? startOnce(keyring_, error_, b->address()) : nullptr;
}

FakeNotificationServer* DesktopSession::notifications() {
  if (notifications_) return notifications_.get();
  SessionBus* b = bus();
  return b ? startOnce(notifications_, error_, b->address()) : nullptr;
}

}  // namespace quillet::platform::testing
