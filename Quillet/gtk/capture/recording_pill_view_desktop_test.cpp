// The recording pill's GTK window on a virtual display: it shows, follows the model and
// hides; its buttons give the commands.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "recording_pill_view.h"
#include "testing/desktop_session.h"
#include "testing/manual_loop.h"
#include "testing/temp_folder.h"

namespace quillet::gtk {
namespace {

using namespace std::chrono_literals;
using Phase = RecordingState::Phase;

// One desktop session serves the whole suite, while each test gets its own window, model, loop and
// preferences file, so a saved position can't leak into the next test.
class RecordingPillWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = new platform::testing::DesktopSession;
    // gtk_init_check() returns false where gtk_init() would end the process, so a missing display
    // becomes a failed assertion in SetUp().
    if (session_->display()) gtkReady_ = gtk_init_check(nullptr, nullptr);
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(gtkReady_) << "no display: " << session_->error();
    window_ = std::make_unique<RecordingPillWindow>();
    pill_ = std::make_unique<RecordingPill>(loop_, *window_, preferences_);
    pill_->onCommand = [this](const std::string& c) { commands_.push_back(c); };
    pill_->onShowApp = [this] { ++showApp_; };
  }
  void TearDown() override {
    // The model holds a reference to the window, so it goes first. The last settle() handles the
    // events of the window's destruction before another test starts.
    pill_.reset();
    window_.reset();
    settle();
  }

  // Handles the display's events until `done` holds, at most 5 s.
  template <class F>
  bool waitFor(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The condition is tried after the queue is drained and before the deadline is checked, so it
    // runs at least once.
    while (true) {
      while (gtk_events_pending()) gtk_main_iteration();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
  }
  void settle() {
    while (gtk_events_pending()) gtk_main_iteration();
  }

  const RecordingPillWindow::Widgets& w() const { return window_->widgets(); }
  static std::string text(GtkWidget* label) { return gtk_label_get_text(GTK_LABEL(label)); }
  static std::string title(GtkWidget* button) { return gtk_button_get_label(GTK_BUTTON(button)); }
  // Reads the widget's own flag, which changes at once; tests of the window itself wait for it to
  // be mapped.
  static bool shown(GtkWidget* widget) { return gtk_widget_get_visible(widget); }

  static platform::testing::DesktopSession* session_;
  static bool gtkReady_;
  // Members are destroyed in reverse order, so the loop, folder and preferences declared here
  // outlive the model that uses them.
  platform::testing::ManualLoop loop_;
  platform::testing::TempFolder folder_{"quillet-pill"};
  Preferences preferences_{folder_ / "preferences.json"};
  std::unique_ptr<RecordingPillWindow> window_;
  std::unique_ptr<RecordingPill> pill_;
  std::vector<std::string> commands_;
  int showApp_ = 0;
};

platform::testing::DesktopSession* RecordingPillWindowTest::session_ = nullptr;
bool RecordingPillWindowTest::gtkReady_ = false;

TEST_F(RecordingPillWindowTest, ShowsCentredAboveTheBottomFollowsTheStateAndHides) {
  RecordingState s;
  s.phase = Phase::recording;
  // 65 seconds is one minute and five seconds, expected as "1:05" below.
  s.elapsed = 65;
  s.lastLine = "We should ship on Friday";
  s.levels = {{"me", 0.01}, {"them", 0.2}};
  pill_->update(s);
  ASSERT_TRUE(waitFor([&] { return gtk_widget_get_mapped(w().window); }));

  GdkRectangle area;
  // A display may name no primary monitor; the first one is used then.
  gdk_monitor_get_workarea(gdk_display_get_primary_monitor(gdk_display_get_default())
                               ? gdk_display_get_primary_monitor(gdk_display_get_default())
                               : gdk_display_get_monitor(gdk_display_get_default(), 0),
                           &area);
  int x = 0, y = 0, width = 0, height = 0;
  ASSERT_TRUE(waitFor([&] {
    gtk_window_get_position(GTK_WINDOW(w().window), &x, &y);
    gtk_window_get_size(GTK_WINDOW(w().window), &width, &height);
    // 352 is half the width of 704, 44 the height and 24 the gap below. A work area of 1280 by 720
    // at (0, 0) gives x = 640 - 352 = 288 and y = 720 - 24 - 44 = 652. It is polled because the
    // window manager applies the move later.
    return x == area.x + area.width / 2 - 352 && y == area.y + area.height - 24 - 44;
  })) << x << "," << y;
  EXPECT_EQ(width, 704);
  EXPECT_EQ(height, 44);
  EXPECT_FALSE(gtk_window_get_accept_focus(GTK_WINDOW(w().window)));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(GTK_WINDOW(w().window)));
  EXPECT_FALSE(gtk_window_get_decorated(GTK_WINDOW(w().window)));

  EXPECT_EQ(text(w().time), "1:05");
  EXPECT_EQ(text(w().line), "We should ship on Friday");
  GList* meters = gtk_container_get_children(GTK_CONTAINER(w().meters));
  EXPECT_EQ(g_list_length(meters), 2u);
  // The list is the caller's to free, but the widgets in it are not.
  g_list_free(meters);
  EXPECT_FALSE(shown(w().action));
  EXPECT_TRUE(shown(w().open) && shown(w().pause) && shown(w().stop));
  EXPECT_EQ(title(w().pause), "Pause");

  s.paused = true;
  pill_->update(s);
  EXPECT_EQ(title(w().pause), "Resume");
  EXPECT_EQ(text(w().line), "Paused");

  s.paused = false;
  // While an action is offered, it takes the place of the transcript and pause buttons.
  s.action = RecordingState::Action{"meeting.keep", "Keep Going"};
  pill_->update(s);
  EXPECT_TRUE(shown(w().action));
  EXPECT_EQ(title(w().action), "Keep Going");
  EXPECT_FALSE(shown(w().open));
  EXPECT_FALSE(shown(w().pause));

  // The action is still set in the state, so this also checks that the stopping phase hides it.
  s.phase = Phase::stopping;
  s.status = "Saving audio";
  pill_->update(s);
  EXPECT_EQ(text(w().line), "Saving audio");
  EXPECT_FALSE(shown(w().action) || shown(w().open) || shown(w().pause) || shown(w().stop));

  s.phase = Phase::idle;
  pill_->update(s);
  ASSERT_TRUE(waitFor([&] { return !gtk_widget_get_mapped(w().window); }));
}

TEST_F(RecordingPillWindowTest, ButtonsGiveTheCommands) {
  RecordingState s;
  s.phase = Phase::recording;
  pill_->update(s);
  // gtk_button_clicked() emits the signal directly, so the test needs neither a mapped window nor
  // a pointer.
  gtk_button_clicked(GTK_BUTTON(w().open));
  gtk_button_clicked(GTK_BUTTON(w().pause));
  gtk_button_clicked(GTK_BUTTON(w().stop));
  gtk_button_clicked(GTK_BUTTON(w().mascot));
  s.action = RecordingState::Action{"meeting.keep", "Keep Going"};
  pill_->update(s);
  gtk_button_clicked(GTK_BUTTON(w().action));
  // The mascot's click is missing from the commands because it goes to onShowApp, counted in
  // showApp_.
  EXPECT_EQ(commands_, (std::vector<std::string>{"meeting.open", "meeting.pause", "meeting.stop", "meeting.keep"}));
  EXPECT_EQ(showApp_, 1);
  settle();
}

// A drag of the background moves the pill; where it ends is saved once the button is up.
TEST_F(RecordingPillWindowTest, ADragIsSavedWhenTheButtonComesUp) {
  RecordingState s;
  s.phase = Phase::recording;
  pill_->update(s);
  ASSERT_TRUE(waitFor([&] { return gtk_widget_get_mapped(w().window); }));
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(w().window), &x, &y);
  // Succeeds only if the shell reports exit status 0, so a missing xdotool fails the test.
  auto xdotool = [](const std::string& args) { return std::system(("xdotool " + args).c_str()) == 0; };
  // The press lands 5 px from the left edge, inside the row's 16 px margin, and at half the height
  // of 44, so it hits the background and no button.
  ASSERT_TRUE(xdotool("mousemove " + std::to_string(x + 5) + " " + std::to_string(y + 22) + " mousedown 1"));
  // From x + 5 to x - 195 is -200 and from y + 22 to y - 278 is -300, the shift that the wait
  // below expects.
  ASSERT_TRUE(xdotool("mousemove " + std::to_string(x - 195) + " " + std::to_string(y - 278)));
  ASSERT_TRUE(waitFor([&] {
    int nx = 0, ny = 0;
    gtk_window_get_position(GTK_WINDOW(w().window), &nx, &ny);
    return nx == x - 200 && ny == y - 300;
  }));
  EXPECT_FALSE(preferences_.d().stringValue(pref::recordingPillOrigin));  // still dragging
  ASSERT_TRUE(xdotool("mouseup 1"));
  // The window may get no release event, so the save can wait for the pill's next timer check.
  ASSERT_TRUE(waitFor([&] { return preferences_.d().stringValue(pref::recordingPillOrigin).has_value(); }));
  // A pill that started at (288, 652) is saved as "{88, 352}".
  EXPECT_EQ(preferences_.d().stringValue(pref::recordingPillOrigin),
            "{" + std::to_string(x - 200) + ", " + std::to_string(y - 300) + "}");
}

}  // namespace
}  // namespace quillet::gtk
