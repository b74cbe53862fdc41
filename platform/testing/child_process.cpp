/*
 * Runs helper processes for tests and bounds the waiting on them. A child begins in startChild,
 * which returns its process id, and should end in stopChild or waitForChild, since an ended child
 * stays a zombie until it is reaped. readUntil collects output from a descriptor up to a deadline,
 * while runCommand handles a whole shell command by itself and has no time limit.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

namespace quillet::platform::testing {

using namespace std::chrono_literals;

pid_t startChild(const ChildOptions& options) {
  // Everything the child needs is prepared before fork: between fork and exec a
  // multi-threaded process may only make async-signal-safe calls.
  std::vector<char*> args;
  for (const auto& a : options.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool dropped = false;
    // The "=" keeps the match to whole names: setting PATH drops "PATH=/bin" but keeps "PATHS=x".
    for (const auto& [k, v] : options.env) dropped |= entry.rfind(k + "=", 0) == 0;
    for (const auto& k : options.unsetEnv) dropped |= entry.rfind(k + "=", 0) == 0;
    if (!dropped) env_text.push_back(entry);
  }
  for (const auto& [k, v] : options.env) env_text.push_back(k + "=" + v);
  // Pointers are taken only once env_text is complete, because growing it could move the strings.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int out = options.outputPath.empty()
                      ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                      : ::open(options.outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int in = options.stdinFd >= 0 ? options.stdinFd : null_in;
  const int stdout_fd = options.stdoutFd >= 0 ? options.stdoutFd : out;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died before prctl took effect would never trigger the signal, so the parent's
    // id is compared as well.
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    if (in >= 0) ::dup2(in, 0);
    if (stdout_fd >= 0) ::dup2(stdout_fd, 1);
    // Standard error goes to the output file or /dev/null even when stdoutFd diverts standard
    // output.
    if (out >= 0) ::dup2(out, 2);
    // dup2 copies lose close-on-exec, but this descriptor keeps its number, so the flag is cleared
    // by hand.
    if (options.inheritFd >= 0) ::fcntl(options.inheritFd, F_SETFD, 0);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  // Only descriptors opened here are closed; those passed in the options stay the caller's.
  if (out >= 0) ::close(out);
  if (null_in >= 0) ::close(null_in);
  return pid;
}

bool waitForChild(pid_t pid, std::chrono::milliseconds timeout, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int st = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &st, WNOHANG);
    // ECHILD means there is no such child left to reap, which counts as ended, with status 0.
    if (r == pid || (r < 0 && errno == ECHILD)) {
      if (status) *status = st;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

void stopChild(pid_t pid, std::chrono::milliseconds grace) {
  // kill treats 0 and -1 as groups of processes, and -1 is what a failed fork returns.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (!waitForChild(pid, grace)) {
    ::kill(pid, SIGKILL);
    waitForChild(pid, 5000ms);
  }
}

std::string readUntil(int fd, std::chrono::milliseconds timeout, bool (*done)(const std::string&)) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done(text)) {
    // Recomputed on each pass, so interruptions and small reads cannot stretch the total timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the stream; text read so far is still returned.
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

std::string runCommand(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) {
    if (status) *status = -1;
    return out;
  }
  char chunk[4096];
  size_t n = 0;
  while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
  const int raw = ::pclose(pipe);
  // An exit code of 3 gives 3; death by a signal gives -1.
  if (status) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

}  // namespace quillet::platform::testing
