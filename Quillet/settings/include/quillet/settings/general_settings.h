// The General settings pane as a plain model: what each control shows, read from the
// preferences and the desktop, and what each control does. The toolkit's widgets draw
// `state()` and hand the user's actions to the action calls. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillet/base/preferences.h"
#include "quillet/platform/login_item.h"
#include "quillet/settings/settings_pane.h"
#include "quillet/shortcut.h"

namespace quillet {

// What the General pane changes beyond the preferences. Empty members do nothing.
struct GeneralSettingsServices {
  platform::LoginItem* loginItem = nullptr;
  // Registers the stored show shortcut again; whether it is active.
  std::function<bool()> registerHotKey;
  std::function<void()> unregisterHotKey;
  std::function<void()> updateStatusItem;
  // Clears the launcher entry's badge.
  std::function<void()> clearBadge;
  // Asks whether the desktop shows this application's notifications; the answer may come
  // later, on the main thread.
  std::function<void(std::function<void(bool denied)>)> notificationsDenied;
  PaneAlerts alerts;
};

struct GeneralSettingsState {
  bool menuBar = true;
  bool statusItem = true;
  bool login = false;
  bool startHidden = true;
  bool startHiddenEnabled = false;  // only while `login` is on
  std::optional<Shortcut> shortcut;
  std::string note;                 // under the shortcut
  bool noteIsWarning = false;       // drawn in red
  WindowAnimation animation = WindowAnimation::origami;
  bool notifications = true;
  bool notificationWarning = false;  // the warning row and its button are shown
  bool badge = false;
};

class GeneralSettings {
 public:
  enum class Toggle { menuBar, statusItem, login, startHidden, notifications, badge };

  static constexpr const char* kShortcutNote =
      "Press it in any app to bring Quillet in; press it again to send it back.";
  static constexpr const char* kTakenSuffix = " is taken. Choose another shortcut.";
  static constexpr const char* kNotificationWarning =
      "No notification server is running, so Quillet can't tell you when a meeting starts. Turn on "
      "notifications in the desktop's settings, or start a notification server.";
  static constexpr const char* kAnimationNote =
      "How the window arrives and leaves. Origami: it folds into the mascot fish, which swims off the screen, and "
      "back. None: a short fade, as when the desktop's animations are off.";

  GeneralSettings(Preferences& prefs, GeneralSettingsServices services);
  ~GeneralSettings();
  GeneralSettings(const GeneralSettings&) = delete;
  GeneralSettings& operator=(const GeneralSettings&) = delete;

  const GeneralSettingsState& state() const { return state_; }
  // Called after every change of state().
  std::function<void()> onChange;

  // Re-reads every control from the preferences and the desktop.
  void refresh();
  // Asks the desktop again whether notifications are off (when the application comes back).
  void updateNotificationRows();

  void toggled(Toggle toggle, bool on);
  // The stored text of the chosen animation; a text that names none stores nothing.
  void animationChosen(const std::string& stored);
  // The recorder accepted `shortcut`.
  void shortcutChosen(const Shortcut& shortcut);
  // The recorder started or stopped recording.
  void recordingChanged(bool recording);

 private:
  void changed();
  void changeLoginItem(bool on);

  Preferences& prefs_;
  GeneralSettingsServices s_;
  GeneralSettingsState state_;
  std::shared_ptr<GeneralSettings*> self_;
};

// The animation choices in menu order: menu title and stored text.
struct AnimationChoice {
  WindowAnimation animation;
  const char* title;
  const char* stored;
};
const std::vector<AnimationChoice>& animationChoices();

}  // namespace quillet
