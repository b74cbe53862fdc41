// How the package's waiting loops read time and sleep: the steady clock and a real sleep,
// or a virtual clock in tests, so a two-second deadline costs a test no time.
#pragma once

#include <functional>

#include "quillet/platform/clock.h"

namespace larkspur::voice {

struct Pacing {
  using Duration = quillet::platform::Duration;
  std::function<Duration()> now;             // monotonic
  std::function<void(Duration)> sleep;       // blocks the calling thread about that long

  // The steady clock and std::this_thread::sleep_for.
  static Pacing real();
};

}  // namespace larkspur::voice
