// The shortcut recorder as a GTK button over the plain ShortcutRecorder model. While it
// records, it takes every key press of its window before the window's accelerators and
// menus see it (Control+Q beeps; nothing quits); losing the focus ends recording.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "quillet/settings/shortcut_recorder.h"

namespace quillet::gtk {

// The recorder's reading of one key event: Control is command, Alt option, Super control
// (after gdk_keymap_add_virtual_modifiers), Shift shift; Lock and NumLock are ignored.
// Return and KP_Enter are "return", Tab and ISO_Left_Tab "tab", BackSpace "delete"; other
// keys by their character (Shift applied), lower-cased, when the shortcut knows it.
RecorderKey recorderKey(guint keyval, GdkModifierType state, bool isModifier);

class ShortcutRecorderButton {
 public:
  explicit ShortcutRecorderButton(const char* accessibleLabel);
  ~ShortcutRecorderButton();
  ShortcutRecorderButton(const ShortcutRecorderButton&) = delete;
  ShortcutRecorderButton& operator=(const ShortcutRecorderButton&) = delete;

  GtkWidget* widget() const { return button_; }
  ShortcutRecorder& model() { return model_; }

  // The owner's view of the recorder's callbacks.
  std::function<void(const Shortcut&)> onChange;
  std::function<void(bool recording)> onRecording;

  // Ends recording (the window closes); nothing when not recording.
  void stop() { model_.stop(); }
  // Sets the shortcut shown (from the preferences) and retitles.
  void show(const std::optional<Shortcut>& shortcut);
  // Error bells rung so far (for tests).
  int bells() const { return bells_; }

 private:
  static void clicked(GtkButton*, gpointer self);
  static gboolean keyPressed(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean focusOut(GtkWidget*, GdkEventFocus*, gpointer self);
  void recordingChanged(bool recording);
  void retitle();

  GtkWidget* button_;
  ShortcutRecorder model_;
  GtkWidget* grabbed_ = nullptr;  // the toplevel whose key presses are taken
  gulong keyHandler_ = 0;
  int bells_ = 0;
};

}  // namespace quillet::gtk
