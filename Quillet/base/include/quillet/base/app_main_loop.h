// The application's one main loop, for the process-wide instances that post to it (model
// store, speech library). `main` sets it before anything else runs.
#pragma once

#include "quillet/platform/main_loop.h"

namespace quillet {

void setAppMainLoop(platform::MainLoop& loop);
// The loop set by `main`; calling it before then is a programming error and aborts.
platform::MainLoop& appMainLoop();

}  // namespace quillet
