#include "testing/pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace quillet::platform::testing {
namespace {

using namespace std::chrono_literals;

bool canConnect(const std::string& socket_path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Waits for a child for at most `timeout`; true when it was reaped.
bool waitFor(pid_t pid, std::chrono::milliseconds timeout, int* status = nullptr) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int st = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      if (status) *status = st;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

pid_t spawnWithOutput(const std::vector<std::string>& argv, const std::string& log_path,
                      const std::vector<std::pair<std::string, std::string>>& env) {
  // Everything the child needs is prepared before fork: between fork and exec a
  // multi-threaded process may only make async-signal-safe calls.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool overridden = false;
    for (const auto& [k, v] : env) overridden |= entry.rfind(k + "=", 0) == 0;
    if (!overridden) env_text.push_back(entry);
  }
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    if (in >= 0) ::dup2(in, 0);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  if (out >= 0) ::close(out);
  if (in >= 0) ::close(in);
  return pid;
}

}  // namespace

PrivatePulseServer::~PrivatePulseServer() { stop(); }

bool PrivatePulseServer::start() {
  char tmpl[] = "/tmp/quillet-pulse-XXXXXX";
  if (!::mkdtemp(tmpl)) {
    error_ = "cannot make a temporary folder";
    return false;
  }
  dir_ = tmpl;
  const std::string socket_path = dir_ + "/native";
  server_ = "unix:" + socket_path;
  {
    std::ofstream cfg(dir_ + "/server.pa");
    cfg << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_path << "\n"
        << "load-module module-null-sink sink_name=" << kSinkName
        << " rate=48000 channels=2 norewinds=1 sink_properties=device.description=QuilletTestOutput\n"
        << "load-module module-null-source source_name=" << kSourceName << " rate=48000 channels=1\n"
        << "set-default-sink " << kSinkName << "\n"
        << "set-default-source " << kSourceName << "\n";
  }
  std::filesystem::create_directories(dir_ + "/home");
  pid_ = spawnWithOutput({"pulseaudio", "-n", "-F", dir_ + "/server.pa", "--daemonize=no",
                          "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
                          "--log-target=stderr"},
                         dir_ + "/pulseaudio.log",
                         {{"XDG_RUNTIME_DIR", dir_}, {"HOME", dir_ + "/home"},
                          {"XDG_CONFIG_HOME", dir_ + "/home"}});
  if (pid_ < 0) {
    error_ = "cannot fork";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!canConnect(socket_path)) {
    if (waitFor(pid_, 0ms) || std::chrono::steady_clock::now() >= deadline) {
      error_ = "pulseaudio did not start; see " + dir_ + "/pulseaudio.log";
      stopProcess(pid_);
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (const char* previous = std::getenv("PULSE_SERVER")) {
    had_server_env_ = true;
    previous_server_env_ = previous;
  }
  ::setenv("PULSE_SERVER", server_.c_str(), 1);
  return true;
}

void PrivatePulseServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitFor(pid_, 5000ms);
  pid_ = -1;
}

void PrivatePulseServer::stop() {
  if (pid_ > 0) {
    stopProcess(pid_);
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
    if (had_server_env_) {
      ::setenv("PULSE_SERVER", previous_server_env_.c_str(), 1);
    } else {
      ::unsetenv("PULSE_SERVER");
    }
  }
}

pid_t PrivatePulseServer::spawn(const std::vector<std::string>& argv) const {
  return spawnWithOutput(argv, dir_ + "/clients.log", {{"PULSE_SERVER", server_}});
}

int PrivatePulseServer::run(const std::vector<std::string>& argv) const {
  const pid_t pid = spawn(argv);
  if (pid < 0) return -1;
  int status = 0;
  if (!waitFor(pid, 10000ms, &status)) {
    stopProcess(pid);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void PrivatePulseServer::stopProcess(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!waitFor(pid, 2000ms)) {
    ::kill(pid, SIGKILL);
    waitFor(pid, 2000ms);
  }
}

}  // namespace quillet::platform::testing
