#include "quillet/window/offline_view_model.h"

#include <algorithm>
#include <cmath>

namespace quillet {

std::string_view offline_text(OfflineReason reason) {
  switch (reason) {
    case OfflineReason::not_connected:
      return "You're offline. Quillet will reconnect when this computer is back online.";
    case OfflineReason::no_answer: break;
  }
  return "Quillet didn't answer. Check your connection and try again.";
}

void OfflineViewModel::show(OfflineReason reason) {
  shown_ = true;
  text_ = std::string(offline_text(reason));
  if (on_change) on_change();
}

void OfflineViewModel::hide() {
  if (!shown_) return;
  shown_ = false;
  if (on_change) on_change();
}

std::string model_bar_text(double fraction) {
  const double percent = std::trunc(std::clamp(fraction, 0.0, 1.0) * 100.0);
  return "Downloading the more accurate transcription model\u2026 " + std::to_string(static_cast<int>(percent)) + "%";
}

void ModelDownloadBarModel::show(std::optional<double> progress) {
  if (progress && !std::isfinite(*progress)) return;
  hide_timer_.cancel();
  if (!progress) {
    set_shown(false);
    return;
  }
  if (*progress >= 1.0) {
    text_ = std::string(kModelBarReady);
    fraction_ = 1.0;
    hide_timer_ = main_.postAfter(kHideAfter, [this] { set_shown(false); });
  } else {
    text_ = model_bar_text(*progress);
    fraction_ = std::max(*progress, 0.0);
  }
  shown_ = true;
  if (on_change) on_change();
}

void ModelDownloadBarModel::set_shown(bool shown) {
  if (shown_ == shown) return;
  shown_ = shown;
  if (on_change) on_change();
}

}  // namespace quillet
