/*
 * Keeps the state behind an offline notice and a model download bar, and calls onChange when a
 * view needs to redraw. Fields are set before the callback runs, so a listener reads settled
 * values. A finished download stays visible until a timer on the main loop hides it.
 */
#include "quillet/window/offline_view_model.h"

#include <algorithm>
#include <cmath>

namespace quillet {

std::string_view offlineText(OfflineReason reason) {
  switch (reason) {
    case OfflineReason::not_connected:
      return "You're offline. Quillet will reconnect when this computer is back online.";
    case OfflineReason::no_answer: break;
  }
  return "Quillet didn't answer. Check your connection and try again.";
}

void OfflineViewModel::show(OfflineReason reason) {
  shown_ = true;
  text_ = std::string(offlineText(reason));
  if (onChange) onChange();
}

void OfflineViewModel::hide() {
  if (!shown_) return;
  shown_ = false;
  if (onChange) onChange();
}

std::string modelBarText(double fraction) {
  // Truncating keeps an unfinished download from reading 100%: 0.999 becomes 99.9, then 99.
  const double percent = std::trunc(std::clamp(fraction, 0.0, 1.0) * 100.0);
  return "Downloading the more accurate transcription model\u2026 " + std::to_string(static_cast<int>(percent)) + "%";
}

void ModelDownloadBarModel::show(std::optional<double> progress) {
  if (progress && !std::isfinite(*progress)) return;
  // An accepted update drops the pending hide first; otherwise the timer from an earlier
  // completion could close a bar showing new progress.
  hideTimer_.cancel();
  if (!progress) {
    setShown(false);
    return;
  }
  if (*progress >= 1.0) {
    text_ = std::string(kModelBarReady);
    fraction_ = 1.0;
    hideTimer_ = main_.postAfter(kHideAfter, [this] { setShown(false); });
  } else {
    text_ = modelBarText(*progress);
    fraction_ = std::max(*progress, 0.0);
  }
  shown_ = true;
  if (onChange) onChange();
}

void ModelDownloadBarModel::setShown(bool shown) {
  if (shown_ == shown) return;
  shown_ = shown;
  if (onChange) onChange();
}

}  // namespace quillet
