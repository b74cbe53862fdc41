// For start-up benchmarks: when a process's first top-level window appears on an X display,
// seen from outside the process through a connection of the watcher's own (the MapNotify of a
// child of the root window, as a window manager sees it). Used from one thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace quillet::platform::testing {

class FirstMapWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to `display` (":N") and listens for windows mapped on its root; error() says
  // why when it cannot.
  explicit FirstMapWatch(const std::string& display);
  ~FirstMapWatch();
  FirstMapWatch(const FirstMapWatch&) = delete;
  FirstMapWatch& operator=(const FirstMapWatch&) = delete;

  bool ok() const { return display_ != nullptr; }
  const std::string& error() const { return error_; }

  // The moment the first top-level window of process `pid` (its _NET_WM_PID) was mapped: a
  // child of the root window, not override-redirect (menus, tooltips and the toolkit's
  // hidden helpers are), with something to show. None after `timeout`. Windows of other
  // processes, and those mapped before this call, are passed over.
  std::optional<Clock::time_point> waitForMap(pid_t pid, std::chrono::milliseconds timeout);

 private:
  std::optional<pid_t> windowPid(unsigned long window);

  void* display_ = nullptr;  // Display*
  unsigned long pidAtom_ = 0;
  std::string error_;
};

}  // namespace quillet::platform::testing
