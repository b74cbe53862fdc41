#include "quillet/platform/clock.h"

namespace quillet::platform {
namespace {

class SystemClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  Duration uptime() const override {
    return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
  }
};

}  // namespace

const Clock& systemClock() {
  // Never destroyed: threads that outlive main (the log queue) may still read the time.
  static const auto* clock = new SystemClock;
  return *clock;
}

}  // namespace quillet::platform
