// A private PipeWire sound server with its PulseAudio protocol server (pipewire,
// wireplumber and pipewire-pulse) under a runtime folder of its own, as most current
// desktops run it. Each process is started and stopped by its own id.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testing/pulse_ready.h"

namespace quillet::platform::testing {

class PrivatePipeWireServer {
 public:
  PrivatePipeWireServer() = default;
  ~PrivatePipeWireServer() { stop(); }
  PrivatePipeWireServer(const PrivatePipeWireServer&) = delete;
  PrivatePipeWireServer& operator=(const PrivatePipeWireServer&) = delete;

  // Starts the three daemons on the process's private session bus, each once what it needs
  // is there, and waits until the PulseAudio server answers. Returns false, with error()
  // saying why (and what the daemons logged), when it cannot within 30 s.
  bool start();
  // Stops the daemons by process id and removes the runtime folder.
  void stop();

  // "unix:<runtime folder>/pulse/native": the server argument of the PulseAudio backends.
  const std::string& server() const { return server_; }
  const std::string& error() const { return error_; }

  // Waits until the server is ready for what a test records (see waitUntilPulseReady): its
  // session manager may take a sink loaded a moment ago in only later, so the default output
  // is asked for again while it is not yet `needs.defaultSink`. False, with `why`, after 30 s.
  bool waitUntilReady(const PulseNeeds& needs, std::string* why) const;

  // Runs a PulseAudio client tool against this server to completion; its exit status, or -1.
  int run(const std::vector<std::string>& argv) const;
  // Starts one in the background; its process id, or -1.
  pid_t spawn(const std::vector<std::string>& argv) const;

 private:
  // The end of each daemon's log, for a message that says why something failed.
  std::string daemonLogs() const;

  std::string dir_, server_, error_;
  std::vector<pid_t> pids_;
};

}  // namespace quillet::platform::testing
