// Whether a window still has the keyboard focus behind another client's keyboard grab.
//
// While a client grabs the keyboard (a global shortcut's grab holds from its key's press to
// its release), the X server tells the focused window that the focus went to the grab, and
// tells it again that the focus came back when the grab ends. Those two changes are the
// grab's, not the user's: the window stays the one the user works in, and a shortcut that
// asks "is the window in front?" must get the answer it had before the key went down.
// The toolkit takes them as real changes; this rule keeps what they hide.
#pragma once

namespace quillet::platform {

// How a focus change came about, numbered as X reports it (core and XInput 2 events alike).
enum class FocusMode {
  normal = 0,
  grab = 1,          // a grab took the keyboard
  ungrab = 2,        // the grab ended
  whileGrabbed = 3,  // the focus moved while a grab held the keyboard
  passiveGrab = 4,   // the same two for a grab that a key press started (XInput 2 only)
  passiveUngrab = 5,
};

// Where the focus came from or went, relative to the window, numbered as X reports it.
enum class FocusDetail {
  ancestor = 0,
  virtualCrossing = 1,
  inferior = 2,  // between the window and a window inside it: still the window's
  nonlinear = 3,
  nonlinearVirtual = 4,
  pointer = 5,  // the pointer's window, for a focus that follows the pointer
  pointerRoot = 6,
  detailNone = 7,
};

class FocusBehindGrab {
 public:
  // A focus change that the window system reported for the window itself.
  void focusChanged(bool in, FocusMode mode, FocusDetail detail);
  // The window was hidden: it holds no focus any more.
  void forget() { heldBehindGrab_ = false; }

  // Whether the window counts as active: the toolkit says it is, or a grab took the focus
  // from it and the focus has not moved elsewhere since.
  bool isActive(bool toolkitActive) const { return toolkitActive || heldBehindGrab_; }
  bool heldBehindGrab() const { return heldBehindGrab_; }

 private:
  bool heldBehindGrab_ = false;
};

}  // namespace quillet::platform
