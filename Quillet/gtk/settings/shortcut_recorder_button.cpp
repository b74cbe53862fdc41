/*
 * Turns a GTK button into a field that records a key combination. A click goes to the
 * ShortcutRecorder model; when that starts recording, its onRecording callback attaches
 * keyPressed() to the toplevel window. Each key press is then translated by recorderKey() and
 * handed to the model, and the handler is detached when recording ends. Losing the focus stops the
 * recording. Titles and accepted shortcuts come back through the model's callbacks.
 */
#include "shortcut_recorder_button.h"

namespace quillet::gtk {

RecorderKey recorderKey(guint keyval, GdkModifierType state, bool isModifier) {
  RecorderKey key;
  using M = Shortcut::Modifiers;
  // Control counts as command and Super as control, so Control+Alt+K yields {command, option},
  // which the preferences store as "alt+cmd+k".
  if (state & GDK_CONTROL_MASK) key.modifiers.insert(M::command);
  if (state & GDK_MOD1_MASK) key.modifiers.insert(M::option);
  if (state & GDK_SUPER_MASK) key.modifiers.insert(M::control);
  if (state & GDK_SHIFT_MASK) key.modifiers.insert(M::shift);
  // These keys count as modifiers even when the caller passed isModifier as false.
  switch (keyval) {
    case GDK_KEY_Shift_L: case GDK_KEY_Shift_R: case GDK_KEY_Control_L: case GDK_KEY_Control_R:
    case GDK_KEY_Alt_L: case GDK_KEY_Alt_R: case GDK_KEY_Super_L: case GDK_KEY_Super_R:
    case GDK_KEY_Meta_L: case GDK_KEY_Meta_R: case GDK_KEY_Hyper_L: case GDK_KEY_Hyper_R:
    case GDK_KEY_ISO_Level3_Shift: case GDK_KEY_Caps_Lock: case GDK_KEY_Num_Lock:
      isModifier = true;
      break;
    default: break;
  }
  if (isModifier) {
    key.modifierOnly = true;
    return key;
  }
  switch (keyval) {
    case GDK_KEY_Escape: key.escape = true; return key;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter: key.key = "return"; return key;
    case GDK_KEY_Tab:
    // Shift+Tab arrives as ISO_Left_Tab; it is the same key, with shift already in the modifiers.
    case GDK_KEY_ISO_Left_Tab: key.key = "tab"; return key;
    case GDK_KEY_space: key.key = "space"; return key;
    case GDK_KEY_BackSpace: key.key = "delete"; return key;
    case GDK_KEY_Left: key.key = "left"; return key;
    case GDK_KEY_Right: key.key = "right"; return key;
    case GDK_KEY_Up: key.key = "up"; return key;
    case GDK_KEY_Down: key.key = "down"; return key;
    default: break;
  }
  // Lower-casing gives K and Shift+K the same character, leaving shift to the modifiers; a key
  // without a character gives 0, and key.key stays as it was built.
  const guint32 character = gdk_keyval_to_unicode(gdk_keyval_to_lower(keyval));
  if (character) key.key = recorderKeyForCharacter(character);
  return key;
}

ShortcutRecorderButton::ShortcutRecorderButton(const char* accessibleLabel) : button_(gtk_button_new()) {
  g_object_ref_sink(button_);
  gtk_widget_set_size_request(button_, 160, -1);
  gtk_widget_set_can_focus(button_, TRUE);
  atk_object_set_name(gtk_widget_get_accessible(button_), accessibleLabel);
  g_signal_connect(button_, "clicked", G_CALLBACK(clicked), this);
  g_signal_connect(button_, "focus-out-event", G_CALLBACK(focusOut), this);
  model_.onTitle = [this] { retitle(); };
  model_.onRecording = [this](bool recording) { recordingChanged(recording); };
  model_.onChange = [this](const Shortcut& shortcut) {
    if (onChange) onChange(shortcut);
  };
  retitle();
}

ShortcutRecorderButton::~ShortcutRecorderButton() {
  model_.onRecording = nullptr;
  model_.onTitle = nullptr;
  // This handler sits on the toplevel, not on button_, so it needs its own disconnect; left
  // connected, it would call into a destroyed object.
  if (grabbed_) g_signal_handler_disconnect(grabbed_, keyHandler_);
  g_signal_handlers_disconnect_by_data(button_, this);
  g_object_unref(button_);
}

void ShortcutRecorderButton::show(const std::optional<Shortcut>& shortcut) {
  model_.shortcut = shortcut;
  retitle();
}

void ShortcutRecorderButton::retitle() { gtk_button_set_label(GTK_BUTTON(button_), model_.title().c_str()); }

void ShortcutRecorderButton::clicked(GtkButton*, gpointer data) {
  auto* self = static_cast<ShortcutRecorderButton*>(data);
  self->model_.click();
  // Takes the focus so that moving away raises focus-out-event, which stops the recording.
  gtk_widget_grab_focus(self->button_);
}

void ShortcutRecorderButton::recordingChanged(bool recording) {
  if (recording && !grabbed_) {
    GtkWidget* top = gtk_widget_get_toplevel(button_);
    // For a button not yet in a window, gtk_widget_get_toplevel returns a widget that isn't a
    // toplevel, so there is nothing to connect to.
    if (gtk_widget_is_toplevel(top)) {
      grabbed_ = top;
      // Connected first among the window's own handlers, and it runs before the window's
      // default handler, which activates accelerators and mnemonics.
      keyHandler_ = g_signal_connect(top, "key-press-event", G_CALLBACK(keyPressed), this);
    }
  } else if (!recording && grabbed_) {
    g_signal_handler_disconnect(grabbed_, keyHandler_);
    grabbed_ = nullptr;
    keyHandler_ = 0;
  }
  if (onRecording) onRecording(recording);
}

gboolean ShortcutRecorderButton::keyPressed(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* self = static_cast<ShortcutRecorderButton*>(data);
  if (!self->model_.recording()) return FALSE;
  auto state = static_cast<GdkModifierType>(event->state);
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_window_get_display(event->window));
  // The event may carry Super only as a raw Mod bit; this adds GDK_SUPER_MASK, which recorderKey()
  // tests.
  gdk_keymap_add_virtual_modifiers(keymap, &state);
  const RecorderKey key = recorderKey(event->keyval, state, event->is_modifier);
  if (self->model_.key(key) == ShortcutRecorder::Outcome::refused) {
    ++self->bells_;
    gtk_widget_error_bell(self->button_);
  }
  return TRUE;  // every key is the recorder's while it records
}

gboolean ShortcutRecorderButton::focusOut(GtkWidget*, GdkEventFocus*, gpointer data) {
  static_cast<ShortcutRecorderButton*>(data)->model_.stop();
  return FALSE;
}

}  // namespace quillet::gtk
