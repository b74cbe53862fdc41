// The page's "contextMenu" request as a native menu: its items (at most 60 per level, three
// levels, titles cut to 80 characters), Cut/Copy/Paste for editable text, and where it opens.
#pragma once

#include <vector>

#include "quillet/payload.h"
#include "quillet/platform/context_menu.h"

namespace quillet {

struct ContextMenuRequest {
  std::vector<platform::ContextMenuEntry> entries;
  double x = 0, y = 0;  // in the view's pixels
};

// `zoom` is the view's page zoom; the point is clamped to the view's `width` and `height`,
// and a coordinate that is not a finite number counts as 0.
ContextMenuRequest contextMenuRequest(const Object& payload, double zoom, double width, double height);

}  // namespace quillet
