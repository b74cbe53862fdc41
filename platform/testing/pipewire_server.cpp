/*
 * Runs PipeWire, its session manager and its PulseAudio server as child processes in a fresh
 * temporary folder. start() creates the folder, launches the daemons in order of dependence and
 * waits for an answer; stop() ends them and deletes the folder. run() and spawn() start client
 * tools in the same environment, which is built from the folder and server address that start()
 * sets, so they need a successful start() first.
 */
#include "testing/pipewire_server.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/child_process.h"
#include "testing/desktop_session.h"

namespace quillet::platform::testing {

namespace {

// Daemons and client tools share these values, so they meet at the same sockets, and settings and
// state stay inside the private folder rather than the user's own.
std::vector<std::pair<std::string, std::string>> environmentFor(const std::string& dir, const std::string& server) {
  return {{"XDG_RUNTIME_DIR", dir + "/run"},
          {"PIPEWIRE_RUNTIME_DIR", dir + "/run"},
          {"XDG_CONFIG_HOME", dir + "/config"},
          {"XDG_STATE_HOME", dir + "/state"},
          {"PULSE_SERVER", server}};
}

}  // namespace

bool PrivatePipeWireServer::start() {
  std::string busError;
  if (!SessionBus::shared(&busError)) {
    error_ = "no private session bus: " + busError;
    return false;
  }
  // Under /tmp, not the test's own temporary folder: the PulseAudio socket's path must fit
  // in a socket address (108 bytes), which a deep build tree's folder can overflow.
  std::string pattern = "/tmp/quillet-pipewire-XXXXXX";
  // mkdtemp() replaces the X's in place, so `pattern` holds the real folder name afterwards.
  if (!mkdtemp(pattern.data())) {
    error_ = "no temporary folder";
    return false;
  }
  dir_ = pattern;
  for (const char* sub : {"/run", "/config", "/state"}) ::mkdir((dir_ + sub).c_str(), 0700);
  server_ = "unix:" + dir_ + "/run/pulse/native";
  const auto env = environmentFor(dir_, server_);
  // The logs are read before stop(), which deletes the folder they lie in.
  const auto failed = [this](std::string why) {
    error_ = std::move(why) + daemonLogs();
    stop();
    return false;
  };
  for (const char* daemon : {"pipewire", "wireplumber", "pipewire-pulse"}) {
    ChildOptions options;
    options.argv = {daemon};
    options.env = env;
    options.outputPath = dir_ + "/" + daemon + ".log";
    const pid_t pid = startChild(options);
    if (pid <= 0) return failed(std::string("cannot start ") + daemon);
    // Recorded at once, so that a failure further on stops this daemon as well.
    pids_.push_back(pid);
    // The session manager and the PulseAudio server give up at once when PipeWire is not
    // there yet: they start once its socket accepts connections.
    if (std::string(daemon) == "pipewire") {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!socketAccepts(dir_ + "/run/pipewire-0")) {
        if (waitForChild(pid, std::chrono::milliseconds(0)) || std::chrono::steady_clock::now() >= deadline) {
          if (waitForChild(pid, std::chrono::milliseconds(0))) pids_.pop_back();
          return failed("pipewire did not start");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  std::string why;
  // Empty needs ask only that the server accepts a client connection; sinks and sources are left
  // to waitUntilReady().
  if (!waitUntilPulseReady(server_, {}, &why)) return failed("pipewire-pulse did not answer: " + why);
  return true;
}

std::string PrivatePipeWireServer::daemonLogs() const {
  std::string logs;
  for (const char* daemon : {"pipewire", "wireplumber", "pipewire-pulse"}) {
    std::ifstream in(dir_ + "/" + daemon + ".log");
    std::stringstream text;
    text << in.rdbuf();
    std::string log = text.str();
    // Keeps the end, where the reason for a failure usually stands: a log of 5000 characters
    // becomes "..." and its last 2000. A log that cannot be opened counts as empty.
    if (log.size() > 2000) log = "..." + log.substr(log.size() - 2000);
    logs += "\n" + std::string(daemon) + " logged:\n" + log;
  }
  return logs;
}

bool PrivatePipeWireServer::waitUntilReady(const PulseNeeds& needs, std::string* why) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string gap;
  while (true) {
    // The result is ignored because the sink may not be known to the server yet; the next pass
    // asks again.
    if (!needs.defaultSink.empty()) (void)run({"pactl", "set-default-sink", needs.defaultSink});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Each try lasts 2 s at most, so that the default output is asked for again between tries, and
    // less near the end: with 500 ms left, the try gets 500 ms.
    if (waitUntilPulseReady(server_, needs, &gap, std::min(left, std::chrono::milliseconds(2000)))) return true;
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  // Say what was missing, and what the daemons said about it.
  if (why) *why = "after 30 s, " + gap + daemonLogs();
  return false;
}

// Stops in reverse order, so the daemons that depend on PipeWire go before it. A second call finds
// both the list and the folder name empty and does nothing, which lets the destructor follow an
// explicit stop().
void PrivatePipeWireServer::stop() {
  for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) stopChild(*it);
  pids_.clear();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

// The process is not added to `pids_`, so stop() does not end it: the caller has to.
pid_t PrivatePipeWireServer::spawn(const std::vector<std::string>& argv) const {
  ChildOptions options;
  options.argv = argv;
  options.env = environmentFor(dir_, server_);
  return startChild(options);
}

int PrivatePipeWireServer::run(const std::vector<std::string>& argv) const {
  const pid_t pid = spawn(argv);
  if (pid <= 0) return -1;
  int status = 0;
  // A tool that takes longer than 10 s is stopped and reported as -1, as is one ended by a signal.
  // Exit statuses run from 0 to 255, so -1 cannot be mistaken for one.
  if (!waitForChild(pid, std::chrono::seconds(10), &status)) {
    stopChild(pid, std::chrono::milliseconds(100));
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quillet::platform::testing
