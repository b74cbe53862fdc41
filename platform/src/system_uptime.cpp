/*
 * Reads the time since boot, suspended time included; a failed clock read gives zero.
 */
#include "quillet/platform/system_uptime.h"

#include <time.h>

namespace quillet::platform {

Duration systemUptime() {
  timespec ts{};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return Duration::zero();
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace quillet::platform
