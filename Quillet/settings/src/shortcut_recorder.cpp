/*
 * Records a shortcut: click() starts, key() judges each press, and an accepted combination or
 * Escape stops.
 */
#include "quillet/settings/shortcut_recorder.h"

#include "quillet/platform/global_hot_key.h"

namespace quillet {

std::string ShortcutRecorder::title() const {
  if (recording_) return kRecordingTitle;
  return shortcut ? shortcut->label() : kEmptyTitle;
}

void ShortcutRecorder::click() {
  const bool was = recording_;
  recording_ = true;
  if (onTitle) onTitle();
  // Reports the change of state once, however often the field is clicked.
  if (!was && onRecording) onRecording(true);
}

void ShortcutRecorder::stop() {
  const bool was = recording_;
  recording_ = false;
  if (onTitle) onTitle();
  if (was && onRecording) onRecording(false);
}

ShortcutRecorder::Outcome ShortcutRecorder::key(const RecorderKey& press) {
  if (!recording_) return Outcome::ignored;
  if (press.escape) {
    stop();
    return Outcome::stopped;
  }
  if (press.modifierOnly) return Outcome::ignored;
  using M = Shortcut::Modifiers;
  // Shift alone isn't enough; command, control or option must be held.
  const bool usable = !press.modifiers.intersection(M{M::command, M::control, M::option}).empty();
  if (!press.key || !usable) return Outcome::refused;
  Shortcut candidate(*press.key, press.modifiers);
  if (Shortcut::reserved().count(candidate)) return Outcome::refused;
  shortcut = candidate;
  // Stops before onChange, so listeners see recording end before the new shortcut arrives.
  stop();
  if (onChange) onChange(candidate);
  return Outcome::accepted;
}

std::optional<std::string> recorderKeyForCharacter(char32_t c) {
  // Every single-character key the global shortcut knows is ASCII.
  if (c >= 0x80) return std::nullopt;
  if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
  std::string name(1, static_cast<char>(c));
  if (!platform::GlobalHotKey::keySym(name)) return std::nullopt;
  return name;
}

}  // namespace quillet
