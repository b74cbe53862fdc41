#include "quillet/platform/header_reveal.h"

namespace quillet::platform {

void HeaderReveal::setFullScreen(bool fullScreen) {
  fullScreen_ = fullScreen;
  revealed_ = false;
}

void HeaderReveal::pointerMoved(std::optional<double> y) {
  if (!fullScreen_) return;
  if (y && *y <= kEdge) {
    revealed_ = true;
  } else if (!y || *y >= height_) {
    revealed_ = false;
  }
  // In between, over the header: as it was, so that the pointer can reach the buttons.
}

}  // namespace quillet::platform
