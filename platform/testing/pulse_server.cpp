/*
 * Runs a private pulseaudio daemon with one silent output and one silent input, set up by a script
 * written to a temporary folder. start() launches it, waits for its socket, then for its devices,
 * and only then points this process's PULSE_SERVER at it. kill() ends the daemon abruptly but
 * leaves the folder and the variable to stop(). run() and spawn() use the address and folder that
 * start() sets, so they come after it.
 */
#include "testing/pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/child_process.h"
#include "testing/pulse_ready.h"

namespace quillet::platform::testing {
namespace {

using namespace std::chrono_literals;

pid_t spawnWithOutput(const std::vector<std::string>& argv, const std::string& log_path,
                      const std::vector<std::pair<std::string, std::string>>& env) {
  ChildOptions options;
  options.argv = argv;
  options.env = env;
  options.outputPath = log_path;
  return startChild(options);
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
    // The stream lives in a block of its own so that the script is flushed and closed before the
    // daemon reads it.
    std::ofstream cfg(dir_ + "/server.pa");
    cfg << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_path << "\n"
        << "load-module module-null-sink sink_name=" << kSinkName
        << " rate=48000 channels=2 norewinds=1 sink_properties=device.description=QuilletTestOutput\n"
        << "load-module module-null-source source_name=" << kSourceName << " rate=48000 channels=1\n"
        << "set-default-sink " << kSinkName << "\n"
        << "set-default-source " << kSourceName << "\n";
  }
  std::filesystem::create_directories(dir_ + "/home");
  // "-n" leaves out the system's default script, so only the devices above exist. Without
  // daemonizing, the child keeps the process id held in `pid_`, and the idle time of -1 keeps it
  // running while no client is connected.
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
  while (!socketAccepts(socket_path)) {
    // Also ends the wait early when the daemon has exited, instead of using up the full 10 s.
    if (waitForChild(pid_, 0ms) || std::chrono::steady_clock::now() >= deadline) {
      error_ = "pulseaudio did not start; see " + dir_ + "/pulseaudio.log";
      stopProcess(pid_);
      // Marks the daemon as gone, so a later stop() does not signal this id again. The folder
      // stays until then, so the log named in the error can be read.
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Connections wait while the daemon runs its start script, but check what recording tests
  // open anyway: the default output with its monitor, and the default input.
  if (std::string why; !waitUntilPulseReady(server_, {kSinkName, {kSourceName}}, &why)) {
    error_ = "pulseaudio is not ready after 30 s (" + why + "); see " + dir_ + "/pulseaudio.log";
    stopProcess(pid_);
    pid_ = -1;
    return false;
  }
  // Saved before it is overwritten, so that stop() can restore it. A variable that was not set is
  // told apart from an empty one by the flag.
  if (const char* previous = std::getenv("PULSE_SERVER")) {
    hadServerEnv_ = true;
    previousServerEnv_ = previous;
  }
  ::setenv("PULSE_SERVER", server_.c_str(), 1);
  return true;
}

// SIGKILL gives the daemon no chance to shut down, so clients see their connection break as in a
// crash. The wait collects the ended child, and clearing `pid_` makes a repeated call do nothing.
void PrivatePulseServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitForChild(pid_, 5000ms);
  pid_ = -1;
}

void PrivatePulseServer::stop() {
  if (pid_ > 0) {
    stopProcess(pid_);
    pid_ = -1;
  }
  // A non-empty folder name marks that there is something to undo; clearing it keeps a second
  // stop(), such as the destructor's, from touching the environment again.
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
    if (hadServerEnv_) {
      ::setenv("PULSE_SERVER", previousServerEnv_.c_str(), 1);
    } else {
      ::unsetenv("PULSE_SERVER");
    }
  }
}

// The caller has to end this process, as stop() knows only the daemon. Its output goes to a log in
// the private folder, which stop() deletes.
pid_t PrivatePulseServer::spawn(const std::vector<std::string>& argv) const {
  return spawnWithOutput(argv, dir_ + "/clients.log", {{"PULSE_SERVER", server_}});
}

int PrivatePulseServer::run(const std::vector<std::string>& argv) const {
  const pid_t pid = spawn(argv);
  if (pid < 0) return -1;
  int status = 0;
  // After 10 s the tool is stopped, so a hanging client cannot block the test; that case and an
  // end by a signal both give -1.
  if (!waitForChild(pid, 10000ms, &status)) {
    stopProcess(pid);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void PrivatePulseServer::stopProcess(pid_t pid) { stopChild(pid); }

}  // namespace quillet::platform::testing
