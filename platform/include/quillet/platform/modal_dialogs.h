// Whether a window shows a modal dialog of its own (a print dialog, an alert): what stands
// in for "a sheet is attached" on the desktop.
#pragma once

namespace quillet::platform {

// `window` is a GtkWindow*; false for null.
bool showsModalDialog(void* window);

}  // namespace quillet::platform
