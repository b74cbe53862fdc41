// The settings window on a virtual display over real preferences in a temporary folder:
// every control rewrites preferences.json at once, the shortcut recorder takes key events
// from the window before its accelerators, and closing ends a recording.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "quillet/platform/gtk_application.h"
#include "quillet/settings/settings_frame.h"
#include "settings_window.h"
#include "testing/desktop_inspection.h"
#include "testing/desktop_session.h"
#include "testing/fake_alerts.h"
#include "testing/fake_login_item.h"
#include "testing/temp_folder.h"

namespace quillet::gtk {
namespace {

namespace pt = platform::testing;

// Gives each test its own preferences folder, fakes and shown window, while one display session
// serves the whole suite. The window's callbacks write into login, alerts and calls, so the window
// has to be destroyed before them: TearDown() resets it, and it is also the last member declared.
class SettingsWindowDesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = new pt::DesktopSession;
    // GTK connects to the display here, so the session must exist first. gtk_init_check reports
    // failure instead of ending the process, and SetUp() turns that into a failed test.
    if (session_->display()) gtkReady_ = gtk_init_check(nullptr, nullptr);
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(gtkReady_) << "no display: " << session_->error();
    prefs = std::make_unique<Preferences>(folder / "Quillet" / "preferences.json");
    window = makeWindow();
    window->show();
    pump();
  }
  void TearDown() override { window.reset(); }

  // Leaves the alert parents unset, as the SettingsWindow constructor fills them in. The hot key
  // callbacks just log their names in calls, in order, and registration succeeds.
  std::unique_ptr<SettingsWindow> makeWindow() {
    GeneralSettingsServices general;
    general.loginItem = &login;
    general.registerHotKey = [this] {
      calls.push_back("register");
      return true;
    };
    general.unregisterHotKey = [this] { calls.push_back("unregister"); };
    general.alerts.alerts = &alerts;
    MeetingSettingsServices meetings;
    meetings.browserHelperStatus = [] { return std::string("Browsers: starting…"); };
    meetings.alerts.alerts = &alerts;
    return std::make_unique<SettingsWindow>(*prefs, general, meetings);
  }

  // Handles pending events of the display.
  static void pump() {
    // One drain isn't enough, since the display server answers later: twenty rounds with a 1 ms
    // pause wait at least 20 ms for events that follow from earlier ones.
    for (int i = 0; i < 20; ++i) {
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
      g_usleep(1000);
    }
  }
  std::string file() { return pt::readFileText(folder / "Quillet" / "preferences.json"); }

  // A key press on the settings window, as the window system would deliver it.
  void press(guint keyval, GdkModifierType state) { pt::pressKey(window->window(), keyval, state, GDK_CURRENT_TIME); }

  static inline pt::DesktopSession* session_ = nullptr;
  static inline bool gtkReady_ = false;
  pt::TempFolder folder{"quillet-settings"};
  std::unique_ptr<Preferences> prefs;
  pt::FakeLoginItem login;
  pt::FakeAlerts alerts;
  std::vector<std::string> calls;
  std::unique_ptr<SettingsWindow> window;
};

// Each toggle is clicked once from its default in a new folder, so dockBadge becomes true and the
// other switches false. The file is read without pump(), so each setting has to be written within
// its own signal handler.
TEST_F(SettingsWindowDesktopTest, EachControlRewritesThePreferencesAtOnce) {
  GeneralPane& general = window->generalPane();
  auto click = [](GtkWidget* toggle) { gtk_button_clicked(GTK_BUTTON(toggle)); };
  for (GtkWidget* toggle : {general.menuBar(), general.statusItem(), general.startHidden(), general.notifications()}) {
    click(toggle);
  }
  click(general.badge());
  gtk_combo_box_set_active_id(GTK_COMBO_BOX(general.animation()), "none");
  click(window->meetingsPane().detection());
  click(window->meetingsPane().browsers());
  const std::string json = file();
  for (const char* expected : {R"("keepInMenuBar": false)", R"("showStatusItem": false)", R"("startHiddenAtLogin": false)",
                               R"("notifications": false)", R"("dockBadge": true)", R"("windowAnimation": "none")",
                               R"("meetingDetection": false)", R"("serveBrowsers": false)"}) {
    EXPECT_NE(json.find(expected), std::string::npos) << expected << " in " << json;
  }
  // Clicked after the file is read: this one acts on the login item, and startHidden must be
  // usable once it is on.
  click(general.login());
  EXPECT_TRUE(login.enabled);
  EXPECT_TRUE(gtk_widget_get_sensitive(general.startHidden()));
}

// Writes the preferences behind the models' backs; show() refreshes just the pane it selects,
// which is General for the first check.
TEST_F(SettingsWindowDesktopTest, ShowingAgainRereadsWhatChangedElsewhere) {
  window->close();
  prefs->d().set(pref::showStatusItem, false);
  prefs->d().set(pref::showAppShortcut, "ctrl+alt+j");
  window->show(SettingsWindow::Tab::general);
  EXPECT_FALSE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(window->generalPane().statusItem())));
  // A stored ctrl stands for the Super key, the same mapping as in recorderKey(), so ctrl+alt+j
  // reads Alt+Super+J.
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(window->generalPane().recorder().widget())), "Alt+Super+J");
  window->show(SettingsWindow::Tab::meetings);
  EXPECT_EQ(window->selected(), SettingsWindow::Tab::meetings);
  // Without a tab, show() leaves the stack on the page chosen before.
  window->show();
  EXPECT_EQ(window->selected(), SettingsWindow::Tab::meetings);
}

// The checks' key presses happen inside activate, while app.run() is running. quitRequested only
// counts, so Control+Q doesn't end the run; running->quit() does.
TEST_F(SettingsWindowDesktopTest, TheApplicationsShortcutsWorkWhileItHasTheFocus) {
  ASSERT_NE(session_->bus(), nullptr) << session_->error();
  int quits = 0;
  std::vector<std::string> actions;
  platform::ApplicationEvents events;
  events.quitRequested = [&] { ++quits; };
  events.menuAction = [&](const std::string& action) { actions.push_back(action); };
  // Filled in after the app is constructed, since the events are moved into its constructor;
  // activate reads it by reference, once run() is going.
  platform::GtkApp* running = nullptr;
  events.activate = [&] {
    platform::MenuNode close;
    close.label = "Close Window";
    close.action = "performClose";
    close.accelerators = {"<Control>w"};
    running->setMenu({close});
    // Made while the application runs, as the application makes it.
    auto settings = makeWindow();
    settings->show();
    pump();
    // The menu set above has no entry for Control+Q, yet quitRequested must be called for it;
    // Control+W goes through the menu's accelerator as performClose.
    pt::pressKey(settings->window(), GDK_KEY_q, GDK_CONTROL_MASK, 1);
    pt::pressKey(settings->window(), GDK_KEY_w, GDK_CONTROL_MASK, 2);
    pump();
    // Destroyed before quit(), while the application it belongs to is still running.
    settings.reset();
    running->quit();
  };
  platform::GtkApp app("com.quillet.test.settings" + std::to_string(getpid()), std::move(events));
  running = &app;
  EXPECT_EQ(app.run({"test"}), 0);
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(actions, (std::vector<std::string>{"performClose"}));
}

// An accelerator group that counts plays the part of an application's Control+Q. While recording,
// keyPressed() returns TRUE, which stops the event before the window's default handler would
// activate the accelerator.
TEST_F(SettingsWindowDesktopTest, RecorderTakesKeysBeforeTheWindowsAccelerators) {
  int quits = 0;
  GtkAccelGroup* accels = gtk_accel_group_new();
  GClosure* quit = g_cclosure_new(G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
                                    ++*static_cast<int*>(data);
                                    return TRUE;
                                  }),
                                  &quits, nullptr);
  gtk_accel_group_connect(accels, GDK_KEY_q, GDK_CONTROL_MASK, GTK_ACCEL_VISIBLE, quit);
  gtk_window_add_accel_group(GTK_WINDOW(window->window()), accels);

  ShortcutRecorderButton& recorder = window->generalPane().recorder();
  gtk_button_clicked(GTK_BUTTON(recorder.widget()));
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(recorder.widget())), "Type a shortcut…");
  press(GDK_KEY_Control_L, GDK_CONTROL_MASK);  // a modifier alone: no combination, no bell
  press(GDK_KEY_q, GDK_CONTROL_MASK);         // reserved: a bell, and nothing quits
  EXPECT_EQ(recorder.bells(), 1);
  EXPECT_EQ(quits, 0);
  EXPECT_TRUE(recorder.model().recording());
  press(GDK_KEY_k, static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_MOD1_MASK));
  EXPECT_EQ(prefs->d().stringValue(pref::showAppShortcut), "alt+cmd+k");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(recorder.widget())), "Ctrl+Alt+K");
  // The click unregistered the shortcut; accepting Control+Alt+K is expected to register twice, so
  // a single registration here would fail the test.
  EXPECT_EQ(calls, (std::vector<std::string>{"unregister", "register", "register"}));

  press(GDK_KEY_q, GDK_CONTROL_MASK);  // not recording: the accelerator works again
  EXPECT_EQ(quits, 1);
  gtk_window_remove_accel_group(GTK_WINDOW(window->window()), accels);
  g_object_unref(accels);
}

// With no new combination typed, ending the recording gives one registration, not the two of an
// accepted shortcut.
TEST_F(SettingsWindowDesktopTest, ClosingWhileRecordingRegistersTheShortcutAgain) {
  gtk_button_clicked(GTK_BUTTON(window->generalPane().recorder().widget()));
  EXPECT_EQ(calls, std::vector<std::string>{"unregister"});
  GdkEvent* close = gdk_event_new(GDK_DELETE);
  // gdk_event_free drops the event's window reference, so the event needs one of its own.
  close->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window->window())));
  gtk_main_do_event(close);
  gdk_event_free(close);
  // deleted() returns TRUE, which keeps GTK from destroying the window, so it can still be asked.
  EXPECT_FALSE(gtk_widget_get_visible(window->window()));
  EXPECT_FALSE(window->generalPane().recorder().model().recording());
  EXPECT_EQ(calls, (std::vector<std::string>{"unregister", "register"}));
  EXPECT_NE(file().find("\"QuilletSettings\""), std::string::npos);
}

// The labels under `widget` whose text ends in ':' (the captions of a pane's rows).
void collectCaptions(GtkWidget* widget, std::vector<GtkLabel*>* out) {
  if (GTK_IS_LABEL(widget)) {
    const std::string text = gtk_label_get_text(GTK_LABEL(widget));
    if (!text.empty() && text.back() == ':') out->push_back(GTK_LABEL(widget));
  }
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* l = children; l; l = l->next) collectCaptions(GTK_WIDGET(l->data), out);
    g_list_free(children);
  }
}

// The counts are the rows added with a caption: in Meetings, Detection, System audio, Browsers and
// Speech models make 4. Each tab is shown and pumped first, because the line count depends on the
// width its labels have been given.
TEST_F(SettingsWindowDesktopTest, CaptionsStayOnOneLineAndTheMeetingsNoteSaysWhatIsTrue) {
  for (auto [tab, pane, rows] : {std::tuple(SettingsWindow::Tab::general, window->generalPane().widget(), 5u),
                                 std::tuple(SettingsWindow::Tab::meetings, window->meetingsPane().widget(), 4u)}) {
    window->show(tab);
    pump();
    std::vector<GtkLabel*> captions;
    collectCaptions(pane, &captions);
    ASSERT_EQ(captions.size(), rows);
    for (GtkLabel* caption : captions) {
      EXPECT_EQ(pango_layout_get_line_count(gtk_label_get_layout(caption)), 1) << gtk_label_get_text(caption);
    }
  }
  MeetingsPane& pane = window->meetingsPane();
  // This window's services offer no speech model: nothing is built in.
  EXPECT_EQ(gtk_label_get_text(GTK_LABEL(pane.modelsNote())), pane.model().state().modelsNote);
  EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(pane.modelsNote()))).find("built into"), std::string::npos);
}

// The check buttons under `widget`.
void collectCheckButtons(GtkWidget* widget, std::vector<GtkWidget*>* out) {
  if (GTK_IS_CHECK_BUTTON(widget)) out->push_back(widget);
  // Stops at a check button, which is itself a container: its child is its label, not another
  // button.
  if (GTK_IS_CONTAINER(widget) && !GTK_IS_CHECK_BUTTON(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* l = children; l; l = l->next) collectCheckButtons(GTK_WIDGET(l->data), out);
    g_list_free(children);
  }
}

// "Offer to capture when a call starts (Zoom, Teams, Meet in a browser…)" broke after "a" in
// the window's default width: every check box's text now shows whole, on one line.
TEST_F(SettingsWindowDesktopTest, CheckBoxLabelsFitOnOneLineAtTheDefaultSize) {
  for (auto [tab, pane] : {std::pair(SettingsWindow::Tab::general, window->generalPane().widget()),
                           std::pair(SettingsWindow::Tab::meetings, window->meetingsPane().widget())}) {
    window->show(tab);
    pump();
    int windowWidth = 0;
    gtk_window_get_size(GTK_WINDOW(window->window()), &windowWidth, nullptr);
    EXPECT_GE(windowWidth, kSettingsWidth);
    std::vector<GtkWidget*> boxes;
    collectCheckButtons(pane, &boxes);
    // Keeps the loop below from passing on an empty list; Meetings has just two, detection and
    // browsers.
    ASSERT_GE(boxes.size(), 2u);
    for (GtkWidget* box : boxes) {
      GtkLabel* label = GTK_LABEL(gtk_bin_get_child(GTK_BIN(box)));
      PangoLayout* layout = gtk_label_get_layout(label);
      int textWidth = 0;
      pango_layout_get_pixel_size(layout, &textWidth, nullptr);
      GtkAllocation shown;
      gtk_widget_get_allocation(GTK_WIDGET(label), &shown);
      int x = 0;
      // Puts the label's left edge in window coordinates: a text 400 wide that starts at 180 ends
      // at 580, within a window of 620.
      gtk_widget_translate_coordinates(GTK_WIDGET(label), window->window(), 0, 0, &x, nullptr);
      EXPECT_EQ(pango_layout_get_line_count(layout), 1) << gtk_label_get_text(label);
      EXPECT_GE(shown.width, textWidth) << gtk_label_get_text(label);
      EXPECT_LE(x + textWidth, windowWidth) << gtk_label_get_text(label);
    }
  }
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(window->meetingsPane().detection())),
               "Offer to capture when a call starts (Zoom, Teams, Meet in a browser…)");
}

TEST_F(SettingsWindowDesktopTest, SavedFrameOffEveryMonitorOpensCentredAtItsSize) {
  // Destroying a visible window saves its frame, so it has to go before the key is written, or it
  // would overwrite the value.
  window.reset();
  // x, y, width and height: the position lies beyond the monitors, so only the 620 by 460 can be
  // used.
  prefs->d().set(kSettingsFrameKey, "90000 90000 620 460");
  window = std::make_unique<SettingsWindow>(*prefs, GeneralSettingsServices{}, MeetingSettingsServices{});
  window->show();
  pump();
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(GTK_WINDOW(window->window()), &width, &height);
  gtk_window_get_position(GTK_WINDOW(window->window()), &x, &y);
  // The default size, or wider where the desktop's font needs it for a check box's line.
  int least = 0;
  gtk_widget_get_preferred_width(gtk_bin_get_child(GTK_BIN(window->window())), &least, nullptr);
  EXPECT_EQ(width, std::max(kSettingsWidth, least));
  EXPECT_EQ(height, kSettingsHeight);
  GdkRectangle area;
  gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
  // Checks the top left corner against the first monitor's work area; a window left at 90000 would
  // fail.
  EXPECT_LT(x, area.x + area.width);
  EXPECT_LT(y, area.y + area.height);
}

}  // namespace
}  // namespace quillet::gtk
