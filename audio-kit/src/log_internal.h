// Hooks of log() for tests.
#pragma once

#include <functional>
#include <string_view>

namespace quillet::audiokit {

// Waits until every line logged so far has been written.
void flushLog();

// Sees every message as log() is called (on the caller's thread); null to stop.
void setLogObserver(std::function<void(std::string_view)> observer);

}  // namespace quillet::audiokit
