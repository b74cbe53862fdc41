// The focus changes of one GTK toplevel as the X server reports them, with the mode and
// detail that GTK's own focus signals leave out (GTK takes a grab's focus changes as real
// ones). Nothing is reported on a display that is not X11.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "quillet/platform/focus_behind_grab.h"

namespace quillet::platform {

class X11FocusWatch {
 public:
  using Changed = std::function<void(bool in, FocusMode mode, FocusDetail detail)>;

  // Watches `window` (not referenced: the owner keeps it and ends the watch first).
  X11FocusWatch(GtkWindow* window, Changed changed);
  ~X11FocusWatch();
  X11FocusWatch(const X11FocusWatch&) = delete;
  X11FocusWatch& operator=(const X11FocusWatch&) = delete;

 private:
  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent* event, gpointer data);

  GtkWindow* window_;
  Changed changed_;
  bool installed_ = false;
};

}  // namespace quillet::platform
