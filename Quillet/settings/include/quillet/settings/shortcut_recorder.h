// The button that records the show shortcut from the keyboard, as a plain model: its
// title, its two states, and what one key press does. The toolkit's widget feeds it key
// presses (key name and modifiers already read from the event) and beeps when told to.
// Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "quillet/shortcut.h"

namespace quillet {

// One key press while recording, as the widget reads it.
struct RecorderKey {
  bool escape = false;
  bool modifierOnly = false;       // a modifier key pressed by itself
  std::optional<std::string> key;  // the key name; none for a key without one
  Shortcut::Modifiers modifiers;
};

class ShortcutRecorder {
 public:
  enum class Outcome {
    ignored,   // not recording, or a modifier alone: nothing happens
    refused,   // no usable combination: beep, recording goes on
    accepted,  // recorded; recording ended
    stopped,   // Escape: recording ended, shortcut unchanged
  };

  static constexpr const char* kRecordingTitle = "Type a shortcut…";
  static constexpr const char* kEmptyTitle = "Click to set";

  // The combination shown; the owner sets it from the preferences.
  std::optional<Shortcut> shortcut;
  std::function<void(const Shortcut&)> onChange;
  std::function<void(bool recording)> onRecording;
  // Called whenever title() may have changed.
  std::function<void()> onTitle;

  bool recording() const { return recording_; }
  std::string title() const;

  // A click: starts recording (again).
  void click();
  // Ends recording (Escape, focus lost, the window closed); nothing when not recording.
  void stop();
  Outcome key(const RecorderKey& press);

 private:
  bool recording_ = false;
};

// The key name for a key's character (Shift applied): lower-cased, when it is one of the
// global shortcut's single-character keys (a to z, 0 to 9, [ ] ; ' , . / \ - = `); else none.
std::optional<std::string> recorderKeyForCharacter(char32_t character);

}  // namespace quillet
