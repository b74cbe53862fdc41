// Runs this thread's default GLib main context for tests that wait on real services.
#pragma once

#include <chrono>
#include <functional>

namespace quillet::platform::testing {

// Dispatches the default GLib main context until `done()` holds; false when `limit` passed
// first (a test's guard against a hang, never the answer it waits for).
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace quillet::platform::testing
