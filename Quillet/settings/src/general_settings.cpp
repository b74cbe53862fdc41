/*
 * Turns stored preferences and the desktop's answers into the state the General pane draws, and
 * each user action into a stored value plus the service call that puts it into effect. A
 * preference action writes the value first, then state_, then reports through onChange; the login
 * switch instead goes through refresh(), which reads the outcome back from the desktop. The
 * notification answer may arrive after the pane is gone, so its callback reaches the pane through
 * self_, a shared slot the destructor empties.
 */
#include "quillet/settings/general_settings.h"

#include <utility>

namespace quillet {

const std::vector<AnimationChoice>& animationChoices() {
  static const std::vector<AnimationChoice> choices = {{WindowAnimation::origami, "Origami", "origami"},
                                                       {WindowAnimation::none, "None", "none"}};
  return choices;
}

GeneralSettings::GeneralSettings(Preferences& prefs, GeneralSettingsServices services)
    : prefs_(prefs), s_(std::move(services)), self_(std::make_shared<GeneralSettings*>(this)) {}

// Nulling the slot also covers a callback that has locked it already and so keeps it alive past
// the pane.
GeneralSettings::~GeneralSettings() { *self_ = nullptr; }

void GeneralSettings::changed() {
  if (onChange) onChange();
}

void GeneralSettings::refresh() {
  const auto& d = prefs_.d();
  // A value of the wrong type reads as missing: the control shows the default.
  state_.menuBar = d.boolValue(pref::keepInMenuBar).value_or(true);
  state_.statusItem = d.boolValue(pref::showStatusItem).value_or(true);
  state_.login = s_.loginItem && s_.loginItem->status() == platform::LoginItemStatus::enabled;
  state_.startHidden = d.boolValue(pref::startHiddenAtLogin).value_or(true);
  state_.startHiddenEnabled = state_.login;
  // A missing shortcut gets the default text, but a stored text that doesn't parse, such as
  // "hyper+k", gives none.
  state_.shortcut = Shortcut::parse(d.stringValue(pref::showAppShortcut).value_or("cmd+shift+space"));
  state_.note = kShortcutNote;
  state_.noteIsWarning = false;
  state_.animation = prefs_.windowAnimation();
  state_.notifications = d.boolValue(pref::notifications).value_or(true);
  state_.badge = d.boolValue(pref::dockBadge).value_or(false);
  // Draws the controls without waiting for the desktop; the answer brings a further onChange.
  changed();
  updateNotificationRows();
}

void GeneralSettings::updateNotificationRows() {
  if (!s_.notificationsDenied) {
    state_.notificationWarning = false;
    return changed();
  }
  std::weak_ptr<GeneralSettings*> weak = self_;
  s_.notificationsDenied([weak](bool denied) {
    auto self = weak.lock();
    if (!self || !*self) return;
    GeneralSettings& pane = **self;
    // The preference is read when the answer arrives, so a switch turned off in the meantime hides
    // the warning.
    pane.state_.notificationWarning = denied && pane.prefs_.d().boolValue(pref::notifications).value_or(true);
    pane.changed();
  });
}

void GeneralSettings::toggled(Toggle toggle, bool on) {
  auto& d = prefs_.d();
  switch (toggle) {
    case Toggle::menuBar:
      d.set(pref::keepInMenuBar, on);
      state_.menuBar = on;
      break;
    case Toggle::statusItem:
      d.set(pref::showStatusItem, on);
      state_.statusItem = on;
      if (s_.updateStatusItem) s_.updateStatusItem();
      break;
    case Toggle::notifications:
      d.set(pref::notifications, on);
      state_.notifications = on;
      changed();
      return updateNotificationRows();
    case Toggle::startHidden:
      d.set(pref::startHiddenAtLogin, on);
      state_.startHidden = on;
      break;
    case Toggle::badge:
      d.set(pref::dockBadge, on);
      state_.badge = on;
      if (!on && s_.clearBadge) s_.clearBadge();
      break;
    case Toggle::login:
      return changeLoginItem(on);
  }
  changed();
}

void GeneralSettings::changeLoginItem(bool on) {
  // Starting as a failure sends a missing login item down the alert path below.
  platform::Status status = platform::Status::failed("There is no login item on this system.");
  if (s_.loginItem) status = on ? s_.loginItem->registerItem() : s_.loginItem->unregisterItem();
  if (!status.ok()) {
    platform::Alert alert;
    alert.message = "Couldn't change the login item";
    alert.informative = status.message() +
                        "\n\nInstall Quillet first. You can also manage it with the startup applications in the "
                        "desktop's settings.";
    alert.style = platform::Alert::Style::warning;
    alert.buttons = {{"OK"}};
    s_.alerts.show(alert);
  }
  // Runs after a failure too, so a refused change puts the switch back to what the system reports.
  refresh();
}

void GeneralSettings::animationChosen(const std::string& stored) {
  for (const auto& choice : animationChoices()) {
    if (stored == choice.stored) {
      prefs_.d().set(pref::windowAnimation, stored);
      state_.animation = choice.animation;
      return changed();
    }
  }
}

void GeneralSettings::shortcutChosen(const Shortcut& shortcut) {
  // Stored before registering, because registerHotKey takes no argument and registers the stored
  // shortcut. A taken shortcut stays stored.
  prefs_.d().set(pref::showAppShortcut, shortcut.description());
  state_.shortcut = shortcut;
  const bool active = s_.registerHotKey && s_.registerHotKey();
  state_.noteIsWarning = !active;
  state_.note = active ? std::string(kShortcutNote) : shortcut.label() + kTakenSuffix;
  changed();
}

void GeneralSettings::recordingChanged(bool recording) {
  // The shortcut is released while recording and registered again afterwards; that result is
  // ignored, so the note stays as it was.
  if (recording) {
    if (s_.unregisterHotKey) s_.unregisterHotKey();
  } else if (s_.registerHotKey) {
    s_.registerHotKey();
  }
}

}  // namespace quillet
