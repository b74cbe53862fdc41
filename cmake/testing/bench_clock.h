// CPU seconds of the calling thread, for benchmarks whose sides all run on that thread: time
// the machine gives to other processes is not counted.
#pragma once

#include <time.h>

namespace quillet::bench {

inline double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace quillet::bench
