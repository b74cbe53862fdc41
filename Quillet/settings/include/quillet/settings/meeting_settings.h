// The Meetings settings pane as a plain model: meeting detection, serving browsers, the
// system audio permission, the speech models, and removing the downloaded More Accurate
// model. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillet/base/preferences.h"
#include "quillet/settings/settings_pane.h"
#include "quillet/speech_options.h"

namespace quillet {

// What the pane reads and drives beyond the preferences. Empty members do nothing (or
// answer nothing, no and zero).
struct MeetingSettingsServices {
  std::function<void()> updateMeetingDetection;
  std::function<std::string()> browserHelperStatus;
  // Stops the helper service and starts it again (it serves only when allowed).
  std::function<void()> restartHelper;
  std::function<std::vector<SpeechOption>()> speechOptions;
  // Bytes stored in the More Accurate model's folder.
  std::function<int64_t()> accurateFolderBytes;
  std::function<bool(const std::string& id)> isDownloading;
  // The download's fraction done, none before the first report.
  std::function<std::optional<double>(const std::string& id)> downloadProgress;
  // Whether this build could fetch what the model still lacks: it refuses any file whose
  // digest it was not given.
  std::function<bool(const std::string& id)> canDownload;
  // Whether the sound server answered its last reading; none before the first one.
  std::function<std::optional<bool>()> soundServerReachable;
  // The system audio session runs or an engine has a stream open.
  std::function<bool()> meetingInProgress;
  // Stops every stream of both engines and unloads them; `done` runs once both have.
  std::function<void(std::function<void()> done)> stopEngines;
  // Removes a downloaded model; its errors are not shown.
  std::function<void(const std::string& id)> removeModel;
  // Makes sure the More Accurate background downloader exists.
  std::function<void()> ensureAutoDownload;
  std::function<std::string(int64_t bytes)> formatSize;
  PaneAlerts alerts;
};

struct MeetingSettingsState {
  bool detection = true;
  std::string permission;
  bool browsers = true;
  std::string browserStatus;
  std::string models;  // one line per speech model
  // Where meetings are transcribed and what that needs: MeetingSettings::kModelsNote when
  // the Smaller model is built in; when it is not, whether it is downloaded yet, and when
  // it is not, whether this build can download it.
  std::string modelsNote;
  bool modelButtonHidden = true;
  std::string modelButtonTitle = "Remove More Accurate";
};

// The whole percent of a download fraction; a fraction that is not a number reads as 0 and
// one outside 0 to 1 is held to it.
int downloadPercent(std::optional<double> fraction);

class MeetingSettings {
 public:
  static constexpr const char* kAllowed = "Allowed. Quillet can hear the other participants.";
  static constexpr const char* kNoSoundServer =
      "No sound server is reachable, so Quillet can't hear the other participants.";
  static constexpr const char* kDetectionNote =
      "A notification asks when a call starts; click it to capture the meeting. It needs notifications on (General).";
  static constexpr const char* kModelsNote =
      "Meetings are transcribed here, on this computer, with Smaller, built into Quillet: it works offline. "
      "More Accurate isn't available on Linux.";
  static constexpr const char* kModelsNoteDownloaded =
      "Meetings are transcribed here, on this computer, with Smaller, downloaded to this computer: it works "
      "offline. More Accurate isn't available on Linux.";
  static constexpr const char* kModelsNoteNotInstalled =
      "Meetings are transcribed here, on this computer, with Smaller once it's installed: this build of Quillet "
      "neither includes it nor can download it. More Accurate isn't available on Linux.";

  MeetingSettings(Preferences& prefs, MeetingSettingsServices services);
  ~MeetingSettings();
  MeetingSettings(const MeetingSettings&) = delete;
  MeetingSettings& operator=(const MeetingSettings&) = delete;

  const MeetingSettingsState& state() const { return state_; }
  std::function<void()> onChange;

  void refresh();
  void detectionToggled(bool on);
  void browsersToggled(bool on);
  void modelButtonClicked();

 private:
  std::optional<SpeechOption> accurateOption() const;
  void askToRemove(const SpeechOption& option);

  Preferences& prefs_;
  MeetingSettingsServices s_;
  MeetingSettingsState state_;
  std::shared_ptr<MeetingSettings*> self_;
};

}  // namespace quillet
