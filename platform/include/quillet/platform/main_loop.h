// The main thread's event loop: window system, bridge traffic, menus, timers.
#pragma once

#include "quillet/platform/executor.h"

namespace quillet::platform {

// The main loop is an Executor bound to the main thread. The application runs one
// GlibMainLoop; tests use testing::ManualLoop, whose virtual clock makes long time-outs instant.
class MainLoop : public Executor {
 public:
  bool isMainThread() const { return isCurrent(); }
};

}  // namespace quillet::platform
