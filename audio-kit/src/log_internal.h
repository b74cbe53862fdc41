// Hooks of log() for tests.
#pragma once

#include <functional>
#include <string_view>

namespace quillet::audiokit {

// Fixes the log's identity (system-log subsystem and file name) from the configuration in
// force, and writes the lines held until then. AudioKit::setConfig calls it: lines logged
// before the host's configuration wait for it, so none goes to another program's log.
void settleLog();

// Waits until every line logged so far has been written; lines still held for the host's
// configuration are settled with the one in force first (the kit default when none was
// assigned). It also runs at exit, so a process that never configures the kit keeps its lines.
void flushLog();

// Sees every message as log() is called (on the caller's thread); null to stop.
void setLogObserver(std::function<void(std::string_view)> observer);

}  // namespace quillet::audiokit
