/*
 * Builds the Meetings pane's texts and button from preferences, speech options and service
 * answers, and carries out its switches and the model button. Each switch stores its value, pokes
 * the service that depends on it and rebuilds the whole state through refresh(). Removing the
 * model is the long path: a meeting check, a question, a second check, stopping the engines, then
 * the removal. That path can outlast the pane, so its callbacks own copies of the services and
 * reach the pane only through the self_ slot.
 */
#include "quillet/settings/meeting_settings.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "quillet/speech_catalogue.h"

namespace quillet {

int downloadPercent(std::optional<double> fraction) {
  double f = fraction.value_or(0);
  // Must come before the clamp, which lets a NaN through; converting one to int is undefined.
  if (std::isnan(f)) f = 0;
  f = std::clamp(f, 0.0, 1.0);
  // Cuts rather than rounds: 0.999 gives 99, so 100 shows only for a full fraction.
  return static_cast<int>(f * 100);
}

MeetingSettings::MeetingSettings(Preferences& prefs, MeetingSettingsServices services)
    : prefs_(prefs), s_(std::move(services)), self_(std::make_shared<MeetingSettings*>(this)) {}

// Empties the slot that the removal callbacks check before they refresh the pane.
MeetingSettings::~MeetingSettings() { *self_ = nullptr; }

std::optional<SpeechOption> MeetingSettings::accurateOption() const {
  if (!s_.speechOptions) return std::nullopt;
  for (auto& option : s_.speechOptions()) {
    if (option.id == ParakeetVariant::v2().id) return option;
  }
  return std::nullopt;
}

void MeetingSettings::refresh() {
  const auto& d = prefs_.d();
  state_.detection = d.boolValue(pref::meetingDetection).value_or(true);
  // Linux asks nobody before system audio is captured, but with no sound server there is
  // nothing to capture.
  const bool noServer = s_.soundServerReachable && s_.soundServerReachable() == false;
  state_.permission = noServer ? kNoSoundServer : kAllowed;
  state_.browsers = d.boolValue(pref::serveBrowsers).value_or(true);
  state_.browserStatus = s_.browserHelperStatus ? s_.browserHelperStatus() : "";

  auto size = [this](int64_t bytes) { return s_.formatSize ? s_.formatSize(bytes) : std::to_string(bytes); };
  auto downloading = [this](const std::string& id) { return s_.isDownloading && s_.isDownloading(id); };
  auto obtainable = [this](const std::string& id) { return s_.canDownload && s_.canDownload(id); };
  std::string lines;
  std::optional<SpeechOption> accurate, smaller;
  for (const auto& option : s_.speechOptions ? s_.speechOptions() : std::vector<SpeechOption>{}) {
    if (option.id == ParakeetVariant::v2().id) {
      accurate = option;
    } else if (!smaller) {
      // The first option that isn't More Accurate decides the note below; further ones only add a
      // line to the list.
      smaller = option;
    }
    std::string status;
    // The first match wins, so the order matters: an unavailable model is called that even if
    // installed, and an installed one is not shown as downloading. A download at 0.5 reads
    // "downloading… 50%".
    if (!option.available) {
      status = "not available on Linux";
    } else if (option.built_in) {
      status = "built in (" + size(option.bytes) + ")";
    } else if (option.installed) {
      status = "downloaded (" + size(option.bytes) + ")";
    } else if (downloading(option.id)) {
      auto progress = s_.downloadProgress ? s_.downloadProgress(option.id) : std::nullopt;
      status = "downloading… " + std::to_string(downloadPercent(progress)) + "%";
    } else {
      status = (obtainable(option.id) ? "not downloaded (" : "not installed (") + size(option.bytes) + ")";
    }
    if (!lines.empty()) lines += "\n";
    lines += option.label + ": " + status;
  }
  state_.models = lines;
  // Only a build that ships the Smaller set may say it is built in.
  if (smaller && smaller->built_in) {
    state_.modelsNote = kModelsNote;
  } else if (smaller && smaller->installed) {
    state_.modelsNote = kModelsNoteDownloaded;
  } else if (!smaller || !obtainable(smaller->id)) {
    // Also reached when no such option is listed, so the last branch can rely on smaller being
    // set.
    state_.modelsNote = kModelsNoteNotInstalled;
  } else {
    state_.modelsNote = "Meetings are transcribed here, on this computer, with Smaller. Quillet downloads it (" +
                        size(smaller->bytes) +
                        ") the first time it's needed; after that it works offline. More Accurate isn't available "
                        "on Linux.";
  }
  // The test for a missing option comes first because the others dereference it. The button stays
  // hidden during a download, which the model's line reports instead.
  state_.modelButtonHidden = !accurate || downloading(accurate->id) || !accurate->available;
  state_.modelButtonTitle = accurate && accurate->installed ? "Remove More Accurate" : "Download More Accurate";
  if (onChange) onChange();
}

void MeetingSettings::detectionToggled(bool on) {
  prefs_.d().set(pref::meetingDetection, on);
  // The callback takes no argument, so the new value has to be in the preferences before this
  // call.
  if (s_.updateMeetingDetection) s_.updateMeetingDetection();
  refresh();
}

void MeetingSettings::browsersToggled(bool on) {
  prefs_.d().set(pref::serveBrowsers, on);
  // Restarted after the value is stored, since the helper serves only when allowed; refresh() then
  // reads its new status.
  if (s_.restartHelper) s_.restartHelper();
  refresh();
}

namespace {

platform::Alert meetingAlert() {
  platform::Alert alert;
  alert.message = "A meeting is being transcribed";
  alert.informative = "Remove More Accurate after the meeting.";
  alert.style = platform::Alert::Style::informational;
  alert.buttons = {{"OK"}};
  return alert;
}

}  // namespace

void MeetingSettings::modelButtonClicked() {
  auto option = accurateOption();
  // With no installed model the button means download: it makes sure the downloader exists and
  // redraws.
  if (!option || !option->installed) {
    if (s_.ensureAutoDownload) s_.ensureAutoDownload();
    return refresh();
  }
  if (s_.meetingInProgress && s_.meetingInProgress()) return s_.alerts.show(meetingAlert());
  askToRemove(*option);
}

void MeetingSettings::askToRemove(const SpeechOption& option) {
  // The size comes from the model's folder, not from the option's listed bytes, and is 0 without
  // that service.
  const int64_t bytes = s_.accurateFolderBytes ? s_.accurateFolderBytes() : 0;
  platform::Alert alert;
  alert.message = "Remove More Accurate from this computer?";
  alert.informative = "It frees about " + (s_.formatSize ? s_.formatSize(bytes) : std::to_string(bytes)) +
                      ". Meetings use Smaller, built into Quillet. More Accurate isn't downloaded again by itself: "
                      "download it here or in Settings → Meeting Capture.";
  alert.style = platform::Alert::Style::critical;
  alert.buttons = {{"Remove", true}, {"Cancel"}};
  alert.returnButton = 1;
  alert.escapeButton = 1;
  // The answer may come much later, and the pane may be gone by then: what the removal
  // needs is held here, not in the pane.
  std::weak_ptr<MeetingSettings*> weak = self_;
  // A copy keeps the callbacks alive, but not what they or the alerts pointer refer to; those
  // objects must outlive the question.
  auto services = std::make_shared<MeetingSettingsServices>(s_);
  // Copied because option refers to a local of modelButtonClicked(), which has returned by the
  // time a late answer comes.
  const std::string id = option.id;
  s_.alerts.show(alert, [weak, services, id](bool remove) {
    if (!remove) return;
    // A meeting may have started while the question was open.
    if (services->meetingInProgress && services->meetingInProgress()) return services->alerts.show(meetingAlert());
    // The removal runs even when the pane is gone; only the refresh needs it.
    auto finish = [weak, services, id] {
      if (services->removeModel) services->removeModel(id);
      if (auto self = weak.lock(); self && *self) (*self)->refresh();
    };
    // The model goes only once both engines have let go of it.
    if (services->stopEngines) return services->stopEngines(finish);
    // Without a stopEngines service there is nothing to wait for, so the removal runs at once.
    finish();
  });
}

}  // namespace quillet
