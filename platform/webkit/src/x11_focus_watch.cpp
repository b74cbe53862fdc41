#include "x11_focus_watch.h"

#include <gdk/gdkx.h>

// Last: Xlib's macros (Status, None, Bool) would clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace quillet::platform {

namespace {

// The rule takes X's numbers as they come.
static_assert(int(FocusMode::normal) == NotifyNormal && int(FocusMode::grab) == NotifyGrab &&
              int(FocusMode::ungrab) == NotifyUngrab && int(FocusMode::whileGrabbed) == NotifyWhileGrabbed);
static_assert(int(FocusMode::grab) == XINotifyGrab && int(FocusMode::whileGrabbed) == XINotifyWhileGrabbed &&
              int(FocusMode::passiveGrab) == XINotifyPassiveGrab &&
              int(FocusMode::passiveUngrab) == XINotifyPassiveUngrab);
static_assert(int(FocusDetail::ancestor) == NotifyAncestor && int(FocusDetail::inferior) == NotifyInferior &&
              int(FocusDetail::nonlinearVirtual) == NotifyNonlinearVirtual &&
              int(FocusDetail::detailNone) == NotifyDetailNone && int(FocusDetail::inferior) == XINotifyInferior &&
              int(FocusDetail::detailNone) == XINotifyDetailNone);

// The XInput extension's major opcode on `display`, looked up once (GTK has one display).
int inputExtension(Display* display) {
  static const int opcode = [display] {
    int major = -1, event = 0, error = 0;
    return XQueryExtension(display, "XInputExtension", &major, &event, &error) ? major : -1;
  }();
  return opcode;
}

}  // namespace

X11FocusWatch::X11FocusWatch(GtkWindow* window, Changed changed) : window_(window), changed_(std::move(changed)) {
  if (!GDK_IS_X11_DISPLAY(gtk_widget_get_display(GTK_WIDGET(window_)))) return;
  // Every event of the display: the focus changes come before GTK turns them into its own.
  gdk_window_add_filter(nullptr, &X11FocusWatch::filter, this);
  installed_ = true;
}

X11FocusWatch::~X11FocusWatch() {
  if (installed_) gdk_window_remove_filter(nullptr, &X11FocusWatch::filter, this);
}

GdkFilterReturn X11FocusWatch::filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* self = static_cast<X11FocusWatch*>(data);
  auto* e = static_cast<XEvent*>(xevent);
  Window target = 0;
  bool in = false;
  int mode = 0, detail = 0;
  if (e->type == FocusIn || e->type == FocusOut) {
    target = e->xfocus.window;
    in = e->type == FocusIn;
    mode = e->xfocus.mode;
    detail = e->xfocus.detail;
  } else if (e->type == GenericEvent) {
    // GDK has fetched the cookie's data before it runs the filters.
    XGenericEventCookie* cookie = &e->xcookie;
    if (cookie->extension != inputExtension(e->xany.display) || !cookie->data ||
        (cookie->evtype != XI_FocusIn && cookie->evtype != XI_FocusOut)) {
      return GDK_FILTER_CONTINUE;
    }
    auto* focus = static_cast<XIFocusInEvent*>(cookie->data);
    target = focus->event;
    in = cookie->evtype == XI_FocusIn;
    mode = focus->mode;
    detail = focus->detail;
  } else {
    return GDK_FILTER_CONTINUE;
  }
  // Only the toplevel's own window: the changes of GDK's focus child inside it repeat them.
  GdkWindow* own = gtk_widget_get_window(GTK_WIDGET(self->window_));
  if (!own || !GDK_IS_X11_WINDOW(own) || gdk_x11_window_get_xid(own) != target) return GDK_FILTER_CONTINUE;
  if (mode < int(FocusMode::normal) || mode > int(FocusMode::passiveUngrab) || detail < int(FocusDetail::ancestor) ||
      detail > int(FocusDetail::detailNone)) {
    return GDK_FILTER_CONTINUE;
  }
  self->changed_(in, FocusMode(mode), FocusDetail(detail));
  return GDK_FILTER_CONTINUE;
}

}  // namespace quillet::platform
