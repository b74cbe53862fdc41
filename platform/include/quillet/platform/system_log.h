// The system log (syslog).
#pragma once

#include <string>
#include <string_view>

namespace quillet::platform {

// Writes one message to the system log at notice level under `identifier`. The identifier
// of the first call is kept for the whole process, as syslog keeps one per process.
void writeSystemLog(const std::string& identifier, std::string_view message);

}  // namespace quillet::platform
