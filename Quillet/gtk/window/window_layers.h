// The layers over a main window's web view: its offline view and its model download bar, put
// in the window's content overlay. Kept apart from the widgets so that callers need no GTK.
#pragma once

#include "quillet/platform/window.h"
#include "quillet/window/web_content_controller.h"

namespace quillet::gtk {

// Adds `content`'s offline view and model download bar over the content area of `window` (a
// window of platform::createGtkWindow); nothing for another window. The bar fades when
// `animate` is true. `content` must be released no later than the window.
void addContentLayers(platform::Window& window, WebContentController& content, bool animate);

}  // namespace quillet::gtk
