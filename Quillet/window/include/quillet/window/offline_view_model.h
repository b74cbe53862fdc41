// What the offline view and the model download bar of a main window show, as plain models that
// the toolkit widgets draw (Quillet/gtk/) and tests read.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/platform/main_loop.h"

namespace quillet {

enum class OfflineReason {
  not_connected,  // the system reports no usable network
  no_answer,      // anything else: the server did not answer, the load timed out, ...
};

std::string_view offlineText(OfflineReason reason);
inline constexpr std::string_view kOfflineTitle = "Can't reach Quillet";
inline constexpr std::string_view kOfflineRetryTitle = "Try Again";
inline constexpr std::string_view kOfflineIconName = "network-offline-symbolic";

// The offline view: hidden, or shown with the explanation text.
class OfflineViewModel {
 public:
  bool shown() const { return shown_; }
  // Empty until first shown; kept while hidden.
  const std::string& text() const { return text_; }

  void show(OfflineReason reason);
  void hide();

  // The widget draws again on every change.
  std::function<void()> onChange;
  // The user pressed "Try Again" (or Return); the content controller sets it.
  std::function<void()> onRetry;
  void retryClicked() const {
    if (onRetry) onRetry();
  }

 private:
  bool shown_ = false;
  std::string text_;
};

// The progress text of the background speech model download.
inline constexpr std::string_view kModelBarReady = "More accurate transcription is ready";
// "Downloading the more accurate transcription model… 45%": the percentage cut toward zero.
std::string modelBarText(double fraction);

// The model download bar: hidden, shown with progress, shown complete (hides 4 s later).
class ModelDownloadBarModel {
 public:
  static constexpr platform::Duration kHideAfter = std::chrono::milliseconds(4000);
  static constexpr double kFadeSeconds = 0.2;

  explicit ModelDownloadBarModel(platform::MainLoop& main) : main_(main) {}
  ~ModelDownloadBarModel() { hideTimer_.cancel(); }
  ModelDownloadBarModel(const ModelDownloadBarModel&) = delete;
  ModelDownloadBarModel& operator=(const ModelDownloadBarModel&) = delete;

  // None hides the bar; a fraction shows or updates it; one that is not a finite number
  // changes nothing. Any call cancels a pending hide.
  void show(std::optional<double> progress);

  bool shown() const { return shown_; }
  const std::string& text() const { return text_; }
  double fraction() const { return fraction_; }

  // The widget fades to the new `shown()` (over kFadeSeconds, or at once with reduced motion).
  std::function<void()> onChange;

 private:
  void setShown(bool shown);

  platform::MainLoop& main_;
  platform::TimerHandle hideTimer_;
  bool shown_ = false;
  std::string text_;
  double fraction_ = 0;
};

}  // namespace quillet
