// MainLoop backed by a GLib main context (GMainLoop).
#pragma once

#include <memory>

#include "quillet/platform/main_loop.h"

namespace quillet::platform {

class GlibMainLoop final : public MainLoop {
 public:
  // Uses the thread-default GLib main context of the calling thread (the global default
  // context when none was pushed), so that GTK events and our tasks share one loop. The
  // calling thread becomes the main thread and must be the one that calls run().
  GlibMainLoop();
  ~GlibMainLoop() override;
  GlibMainLoop(const GlibMainLoop&) = delete;
  GlibMainLoop& operator=(const GlibMainLoop&) = delete;

  // Dispatches events and tasks until quit() is called (quit() is safe from any thread).
  void run();
  void quit();

  void post(Task task) override;
  TimerHandle postAfter(Duration delay, Task task) override;
  TimerHandle repeat(Duration interval, Duration tolerance, Task task) override;
  bool isCurrent() const override;
  const Clock& clock() const override { return systemClock(); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillet::platform
