// Starting and stopping the helper processes of tests (daemons, client tools) by process id.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace quillet::platform::testing {

struct ChildOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH
  // Environment variables set for the child, on top of this process's environment.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> unsetEnv;  // removed from the child's environment
  std::string outputPath;             // standard output and error go here (appended); empty: /dev/null
  int stdinFd = -1;                   // becomes the child's standard input; -1: /dev/null
  int stdoutFd = -1;                  // when set, standard output goes here instead of outputPath
  int inheritFd = -1;                 // one more descriptor the child keeps under its own number
};

// Forks and executes; -1 when fork fails. The child gets SIGTERM should the thread that
// started it end, so a crashed test leaves no daemon behind: start children from a thread
// that lives as long as they should (the test's main thread).
pid_t startChild(const ChildOptions& options);

// Waits at most `timeout` for the child to end; true (and its wait status) once reaped.
bool waitForChild(pid_t pid, std::chrono::milliseconds timeout, int* status = nullptr);

// SIGTERM, then SIGKILL after `grace`; reaps the child.
void stopChild(pid_t pid, std::chrono::milliseconds grace = std::chrono::milliseconds(2000));

// Runs `command` through the shell and waits for it: its standard output, and its exit
// status in `status` (-1 when it did not exit by itself).
std::string runCommand(const std::string& command, int* status = nullptr);

// Reads from `fd` until `done(text so far)` holds, the other end closes, or `timeout`
// passes. Returns what was read.
std::string readUntil(int fd, std::chrono::milliseconds timeout, bool (*done)(const std::string&));

}  // namespace quillet::platform::testing
