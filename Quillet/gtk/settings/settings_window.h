// The "Settings" window: a 620 × 460 window with the General and Meetings panes, switched
// by a GtkStackSwitcher in its header bar. Closing it only hides it (and ends a shortcut
// recording, so the show shortcut is registered again); its frame is kept in the
// preferences under "QuilletSettings" (the position where the window system allows it).
// It belongs to the running GtkApplication, when there is one, and so takes its shortcuts.
// Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "general_pane.h"
#include "meetings_pane.h"
#include "quillet/settings/general_settings.h"
#include "quillet/settings/meeting_settings.h"

namespace quillet::gtk {

class SettingsWindow {
 public:
  enum class Tab { general, meetings };

  // The services' alert parents are this window's; the window is built hidden.
  SettingsWindow(Preferences& prefs, GeneralSettingsServices general, MeetingSettingsServices meetings);
  ~SettingsWindow();
  SettingsWindow(const SettingsWindow&) = delete;
  SettingsWindow& operator=(const SettingsWindow&) = delete;

  // Brings the window forward on `tab` (none: the tab last chosen) and refreshes that pane.
  // `time`: the event that asked, for the window manager's focus rules.
  void show(std::optional<Tab> tab = std::nullopt, uint32_t time = GDK_CURRENT_TIME);
  // Hides it as its close button does.
  void close();

  GtkWidget* window() const { return window_; }
  GeneralSettings& general() { return *general_; }
  MeetingSettings& meetings() { return *meetings_; }
  GeneralPane& generalPane() { return *generalPane_; }
  MeetingsPane& meetingsPane() { return *meetingsPane_; }
  std::optional<Tab> selected() const;

 private:
  static gboolean deleted(GtkWidget*, GdkEvent*, gpointer self);
  static void activeChanged(GObject*, GParamSpec*, gpointer self);
  void* alertParent() const;
  void placeWindow();
  void saveFrame();

  Preferences& prefs_;
  GtkWidget* window_;
  GtkWidget* stack_;
  std::unique_ptr<GeneralSettings> general_;
  std::unique_ptr<MeetingSettings> meetings_;
  std::unique_ptr<GeneralPane> generalPane_;
  std::unique_ptr<MeetingsPane> meetingsPane_;
};

}  // namespace quillet::gtk
