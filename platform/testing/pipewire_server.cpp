#include "testing/pipewire_server.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "testing/child_process.h"
#include "testing/desktop_session.h"

namespace quillet::platform::testing {

namespace {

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
  std::string pattern = (std::filesystem::temp_directory_path() / "quillet-pipewire-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    error_ = "no temporary folder";
    return false;
  }
  dir_ = pattern;
  for (const char* sub : {"/run", "/config", "/state"}) ::mkdir((dir_ + sub).c_str(), 0700);
  server_ = "unix:" + dir_ + "/run/pulse/native";
  const auto env = environmentFor(dir_, server_);
  for (const char* daemon : {"pipewire", "wireplumber", "pipewire-pulse"}) {
    ChildOptions options;
    options.argv = {daemon};
    options.env = env;
    options.outputPath = dir_ + "/" + daemon + ".log";
    const pid_t pid = startChild(options);
    if (pid <= 0) {
      error_ = std::string("cannot start ") + daemon;
      stop();
      return false;
    }
    pids_.push_back(pid);
    if (std::string(daemon) == "pipewire") std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (run({"pactl", "info"}) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  error_ = "pipewire-pulse did not answer (see " + dir_ + ")";
  stop();
  return false;
}

void PrivatePipeWireServer::stop() {
  for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) stopChild(*it);
  pids_.clear();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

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
  if (!waitForChild(pid, std::chrono::seconds(10), &status)) {
    stopChild(pid, std::chrono::milliseconds(100));
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace quillet::platform::testing
