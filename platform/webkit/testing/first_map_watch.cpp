/*
 * Times the first window of a process by listening on the root window over a separate X
 * connection. The constructor subscribes to the root's child events; waitForMap discards the
 * backlog, then filters each new MapNotify and asks windowPid whose window it is. When the
 * connection fails, display_ stays null and waitForMap returns none at once.
 */
#include "testing/first_map_watch.h"

#include <poll.h>

// Last: Xlib's macros (Status, None, Bool) would clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quillet::platform::testing {
namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

}  // namespace

FirstMapWatch::FirstMapWatch(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) {
    error_ = "cannot open the display " + display;
    return;
  }
  display_ = d;
  // False creates the atom if it does not exist yet, so the watcher can connect before any program
  // has used the name.
  pidAtom_ = XInternAtom(d, "_NET_WM_PID", False);
  // Several clients may select this mask on the root at once, so a window manager is not
  // disturbed.
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  // Once this returns, the server has handled the selection, and a process started afterwards
  // cannot map a window unnoticed.
  XSync(d, False);
}

FirstMapWatch::~FirstMapWatch() {
  if (display_) XCloseDisplay(dpy(display_));
}

std::optional<pid_t> FirstMapWatch::windowPid(unsigned long window) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // A window that is gone already answers an error; ours only makes the call fail.
  auto* previous = XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  const int status = XGetWindowProperty(dpy(display_), window, pidAtom_, 0, 1, False, XA_CARDINAL, &type, &format,
                                        &count, &after, &data);
  // Errors still on their way must arrive before the previous handler, which is shared by the
  // whole process, is put back.
  XSync(dpy(display_), False);
  XSetErrorHandler(previous);
  std::optional<pid_t> pid;
  if (status == Success && data && type == XA_CARDINAL && format == 32 && count == 1) {
    // Xlib hands out format 32 items as C longs, 8 bytes each on 64-bit Linux, hence the cast to
    // unsigned long.
    pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data) XFree(data);
  return pid;
}

std::optional<FirstMapWatch::Clock::time_point> FirstMapWatch::waitForMap(pid_t pid,
                                                                          std::chrono::milliseconds timeout) {
  if (!display_) return std::nullopt;
  Display* d = dpy(display_);
  // What was mapped before this call belongs to earlier runs.
  XSync(d, False);
  while (XPending(d) > 0) {
    XEvent skipped;
    XNextEvent(d, &skipped);
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      // Taken before the queries below, so that their round trips do not add to the measured time.
      const auto at = Clock::now();
      if (event.type != MapNotify || event.xmap.override_redirect) continue;
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(d, event.xmap.window, &attributes) || attributes.c_class != InputOutput) continue;
      if (windowPid(event.xmap.window) == pid) return at;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    // Sleeping is right only with Xlib's queue empty, because events it has already read no longer
    // make the socket readable. With a 500 ms timeout and 200 ms gone, poll waits at most 300 ms;
    // whatever wakes it, the loop checks the queue and then the deadline again.
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left));
  }
}

}  // namespace quillet::platform::testing
