// The one logging function of the whole application.
#pragma once

#include <string_view>

namespace quillet::audiokit {

// Writes `message` to the system log (on the caller's thread, under the configured log
// subsystem), then, on the log queue, prefixes a "yyyy-MM-dd HH:mm:ss.SSS" local time stamp
// and appends the line to standard error when that is a terminal and to the log file
// (configured name, in the logs folder). Never fails and never waits for disk; callable
// from any thread. Lines logged before the host assigns the kit's configuration are held
// (with the time they were logged) and written once it does, so every line of a run lands
// in the host's log; the subsystem and the file are then fixed for the process. A process
// that never assigns one has its lines written under the kit default at exit.
void log(std::string_view message);

}  // namespace quillet::audiokit
