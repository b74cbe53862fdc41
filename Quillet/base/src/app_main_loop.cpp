/*
 * Holds a pointer to the caller's loop, not a copy, so the loop must outlive its users; being
 * atomic, it can be read from any thread.
 */
#include "quillet/base/app_main_loop.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace quillet {

namespace {
std::atomic<platform::MainLoop*> current{nullptr};
}

void setAppMainLoop(platform::MainLoop& loop) { current = &loop; }

platform::MainLoop& appMainLoop() {
  platform::MainLoop* loop = current.load();
  if (!loop) {
    std::fputs("Quillet: the main loop was used before it was set\n", stderr);
    std::abort();
  }
  return *loop;
}

}  // namespace quillet
