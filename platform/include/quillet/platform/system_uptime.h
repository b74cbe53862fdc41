// How long the machine has been running.
#pragma once

#include "quillet/platform/clock.h"

namespace quillet::platform {

// Time since boot, suspended time included (CLOCK_BOOTTIME), so that a machine woken from
// sleep is not taken for one that has just started.
Duration systemUptime();

}  // namespace quillet::platform
