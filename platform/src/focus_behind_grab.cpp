#include "quillet/platform/focus_behind_grab.h"

namespace quillet::platform {

void FocusBehindGrab::focusChanged(bool in, FocusMode mode, FocusDetail detail) {
  // Focus moving inside the window, or following the pointer, says nothing about the
  // window as a whole.
  if (detail == FocusDetail::inferior || detail == FocusDetail::pointer || detail == FocusDetail::pointerRoot ||
      detail == FocusDetail::detailNone) {
    return;
  }
  switch (mode) {
    case FocusMode::grab:
    case FocusMode::passiveGrab:
      // Taken by the grab: the window had the focus a moment ago and keeps it behind.
      if (!in) heldBehindGrab_ = true;
      break;
    case FocusMode::whileGrabbed:
      // The focus really moved while the grab held the keyboard: to the window, which will
      // have it when the grab ends, or away from it.
      heldBehindGrab_ = in;
      break;
    case FocusMode::ungrab:
    case FocusMode::passiveUngrab:
    case FocusMode::normal:
      // The toolkit's own answer is right again.
      heldBehindGrab_ = false;
      break;
  }
}

}  // namespace quillet::platform
