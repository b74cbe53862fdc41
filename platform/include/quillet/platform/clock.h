// Wall time and uptime, behind an interface so that tests can drive time by hand.
#pragma once

#include <chrono>

namespace quillet::platform {

// Durations everywhere in the runtime base; millisecond and second literals convert to it.
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;

  // The calendar time, for time stamps shown to people.
  virtual WallTime now() const = 0;

  // Monotonic time since an arbitrary fixed start; never jumps. Use it for every interval.
  virtual Duration uptime() const = 0;
};

// The process-wide real clock (system_clock and steady_clock). Safe from any thread.
const Clock& systemClock();

}  // namespace quillet::platform
