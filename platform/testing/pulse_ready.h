// Waiting for a private sound server to be ready for what the recording backends open.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace quillet::platform::testing {

// Whether the Unix socket at `path` accepts a connection now.
bool socketAccepts(const std::string& path);

// What a test needs of a PulseAudio-protocol server before it records: the output that must
// be the default (its monitor is what system audio records), and sources that must exist.
struct PulseNeeds {
  std::string defaultSink;
  std::vector<std::string> sources;
};

// Waits until the server at `server` ("unix:<socket>") answers, `needs.defaultSink` is its
// default output with a monitor source that can be looked up, and each of `needs.sources`
// exists. A server that has just started, or just loaded a module, may answer before its
// session manager has made a new sink the default or listed its monitor; on a busy machine
// that can take seconds. True once ready; else false after `timeout`, with `why` saying what
// was still missing at the end.
bool waitUntilPulseReady(const std::string& server, const PulseNeeds& needs, std::string* why,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace quillet::platform::testing
