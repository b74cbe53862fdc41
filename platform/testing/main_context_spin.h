// Runs this thread's default GLib main context for tests that wait on real services.
#pragma once

#include <chrono>
#include <functional>

namespace quillet::platform::testing {

// Dispatches the default GLib main context until `done()` holds; false when `limit` passed
// first (a test's guard against a hang, never the answer it waits for). The default is
// generous: on a busy machine a fresh web process can take tens of seconds to load a page.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace quillet::platform::testing
