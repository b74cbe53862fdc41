// Tells when the machine wakes from sleep.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace quillet::platform {

// Watches while it lives; `onWake` runs on the main thread after each wake.
class WakeWatch {
 public:
  virtual ~WakeWatch() = default;
};

// logind's PrepareForSleep(false) on the system bus, subscribed without waiting for the bus.
// Without a system bus (a container, a test) it stays silent. `busAddress` empty: the
// system bus; otherwise a private connection to that bus (tests run their own). Main thread.
std::unique_ptr<WakeWatch> watchLogindWake(std::function<void()> onWake, std::string busAddress = {});

}  // namespace quillet::platform
