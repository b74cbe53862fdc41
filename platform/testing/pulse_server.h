// A private PulseAudio daemon for tests: its own runtime folder and socket, a 48 kHz stereo
// null sink as the default output and a null source as the default input. Stopped by its
// process id when the object goes away.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quillet::platform::testing {

class PrivatePulseServer {
 public:
  static constexpr const char* kSinkName = "quillet_test_out";
  static constexpr const char* kSourceName = "quillet_test_mic";

  PrivatePulseServer() = default;
  ~PrivatePulseServer();
  PrivatePulseServer(const PrivatePulseServer&) = delete;
  PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

  // Starts the daemon and waits until it accepts connections. On success PULSE_SERVER is
  // set in this process, so every client started from here (ours and the command-line
  // tools) talks to this daemon. Returns false, with error() saying why, when it cannot.
  bool start();

  // Kills the daemon at once (SIGKILL), as a crash would, and waits for it.
  void kill();

  // Stops the daemon (SIGTERM, then SIGKILL), removes its folder and puts PULSE_SERVER back.
  void stop();

  bool running() const { return pid_ > 0; }
  const std::string& server() const { return server_; }  // "unix:<socket>"
  const std::string& folder() const { return dir_; }
  const std::string& error() const { return error_; }

  // Runs a client tool (pacat, parecord, pactl, ...) with these arguments in the
  // background; returns its process id, or -1. Its output goes to the server folder.
  pid_t spawn(const std::vector<std::string>& argv) const;

  // Runs a client tool to completion; returns its exit status (-1 when it could not run
  // or did not finish within 10 s, in which case it is killed).
  int run(const std::vector<std::string>& argv) const;

  // Stops a process started by spawn(): SIGTERM, then SIGKILL after 2 s.
  static void stopProcess(pid_t pid);

 private:
  std::string dir_;
  std::string server_;
  std::string error_;
  std::string previousServerEnv_;
  bool hadServerEnv_ = false;
  pid_t pid_ = -1;
};

}  // namespace quillet::platform::testing
