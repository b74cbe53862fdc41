// The summon animation on a real X server: a private Xvfb, with and without the xcompmgr
// compositing manager, a real GTK window, the GLib main loop and the overlay window.
// QUILLET_ANIMATION_FRAMES=<folder> also writes screen grabs of the animation as PNG.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "quillet/platform/glib_main_loop.h"
#include "summon_desktop.h"
#include "summon_overlay.h"
#include "testing/child_process.h"
#include "testing/desktop_session.h"
#include "testing/main_context_spin.h"

namespace quillet::gtk {
namespace {

using namespace std::chrono_literals;
namespace pt = platform::testing;

// Runs the default main context for `span`.
void iterateFor(std::chrono::milliseconds span) {
  // For waits with no condition to watch. The extra second in the limit lets the predicate, not
  // the timeout, end the wait.
  auto end = std::chrono::steady_clock::now() + span;
  pt::spinUntil([&] { return std::chrono::steady_clock::now() > end; }, span + 1s);
}

// The GTK host, keeping count of the overlays it makes and the frames they have drawn.
class CountingHost : public SummonHost {
 public:
  explicit CountingHost(const platform::Clock& clock) : real_(clock) {}
  std::vector<Monitor> monitors() const override { return real_.monitors(); }
  std::optional<size_t> primaryMonitor() const override { return real_.primaryMonitor(); }
  bool reducedMotion() const override { return real_.reducedMotion(); }
  bool canFade() const override { return real_.canFade(); }
  std::unique_ptr<SummonOverlay> makeOverlay(const Monitor& monitor, std::shared_ptr<const OrigamiStage> stage,
                                             platform::Duration start) override {
    auto overlay = real_.makeOverlay(monitor, std::move(stage), start);
    // A refused overlay is null, and the cast keeps it null, so it is not counted. Ownership goes
    // to the caller; `last` only observes.
    last = dynamic_cast<SummonOverlayWindow*>(overlay.get());
    if (last) ++overlays;
    return overlay;
  }
  int overlays = 0;
  SummonOverlayWindow* last = nullptr;  // valid while the animation runs

 private:
  GtkSummonHost real_;
};

class SummonDesktop : public ::testing::Test {
 protected:
  // One private X server for the whole process: GTK connects to one display only.
  static void SetUpTestSuite() {
    // The order matters: the server has to run and the environment has to be set before
    // gtk_init_check, because GDK picks its backend and opens the display there.
    session_ = new pt::DesktopSession;
    auto* display = session_->display();
    ASSERT_TRUE(display) << session_->error();
    setenv("GDK_BACKEND", "x11", 1);
    setenv("GTK_A11Y", "none", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }

  void SetUp() override {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Without decorations the content area is the whole window, so frame() can be compared with
    // the position and size asked for here.
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_move(GTK_WINDOW(window_), 240, 150);
    gtk_window_set_default_size(GTK_WINDOW(window_), 800, 500);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background: rgb(40, 150, 250); }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_widget_show_all(window_);
    ASSERT_TRUE(pt::spinUntil([&] { return gtk_widget_get_mapped(window_); }));
    // Being mapped does not mean being drawn; this gives pending layout and drawing time to run
    // before a test takes a snapshot.
    iterateFor(100ms);
    host_ = std::make_unique<CountingHost>(loop_.clock());
    animator_ = std::make_unique<SummonAnimator>(loop_, *host_);
    summonWindow_ = std::make_shared<GtkSummonWindow>(GTK_WINDOW(window_));
  }

  void TearDown() override {
    // The animator goes first, while the host and the window it was given still exist. The wrapper
    // then drops its reference before the GTK window is destroyed.
    animator_.reset();
    summonWindow_.reset();
    gtk_widget_destroy(window_);
    if (xcompmgr_ > 0) pt::stopChild(xcompmgr_);
    xcompmgr_ = -1;
    // The tests share one display, so the next one must not start while GDK still reports a
    // compositor; WithoutACompositorTogglesAreInstant asserts that there is none.
    pt::spinUntil([] { return !gdk_screen_is_composited(gdk_screen_get_default()); }, 5s);
  }

  void startCompositor() {
    pt::ChildOptions options;
    options.argv = {"xcompmgr"};
    xcompmgr_ = pt::startChild(options);
    ASSERT_GT(xcompmgr_, 0);
    // GDK learns of the new compositor through an X event, so the main loop has to run before the
    // answer changes.
    ASSERT_TRUE(pt::spinUntil([] { return gdk_screen_is_composited(gdk_screen_get_default()); }))
        << "xcompmgr did not take over compositing";
  }

  // Runs the main loop until `done` holds. With QUILLET_ANIMATION_FRAMES set, grabs the
  // screen every 40 ms meanwhile and writes the grabs there as PNG files afterwards (writing
  // them during the animation would slow the grabs down).
  // `frames`: the frames the overlay had drawn when last seen before it went.
  void playUntil(const std::function<bool()>& done, const std::string& prefix, size_t* frames) {
    const char* dir = std::getenv("QUILLET_ANIMATION_FRAMES");
    GdkWindow* root = gdk_get_default_root_window();
    std::vector<GdkPixbuf*> shots;
    auto next = std::chrono::steady_clock::now();
    bool finished = pt::spinUntil([&] {
      // Has to come before the use of `last`: once the animation is done, its overlay may be
      // destroyed.
      if (done()) return true;
      if (host_->last) *frames = host_->last->framesDrawn();
      if (!dir || !*dir || std::chrono::steady_clock::now() < next) return false;
      // Counted from the moment of the grab, so a slow main loop spaces the grabs further apart
      // instead of bunching them.
      next = std::chrono::steady_clock::now() + 40ms;
      if (GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root)))
        shots.push_back(shot);
      return false;
    });
    EXPECT_TRUE(finished) << prefix << " did not finish";
    host_->last = nullptr;  // gone with its animation
    for (size_t i = 0; i < shots.size(); ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "-%02zu.png", i);
      // `dir` cannot be null here, since shots are only collected when it is set. The names run
      // desktop-dismiss-00.png, desktop-dismiss-01.png and so on.
      gdk_pixbuf_save(shots[i], (std::string(dir) + "/" + prefix + name).c_str(), "png", nullptr, nullptr);
      g_object_unref(shots[i]);
    }
  }

  // Declared first and so destroyed last, after the host and the animator built on it.
  platform::GlibMainLoop loop_;
  std::unique_ptr<CountingHost> host_;
  std::unique_ptr<SummonAnimator> animator_;
  std::shared_ptr<GtkSummonWindow> summonWindow_;
  GtkWidget* window_ = nullptr;
  pid_t xcompmgr_ = -1;
  static pt::DesktopSession* session_;
};

pt::DesktopSession* SummonDesktop::session_ = nullptr;

TEST_F(SummonDesktop, WithACompositorTheWindowFoldsAwayAndUnfoldsBack) {
  startCompositor();
  EXPECT_EQ(summonWindow_->frame(), (anim::Rect{240, 150, 800, 500}));
  // Taken before the dismissal, which hides the window at once and leaves the overlay to show this
  // picture.
  auto picture = summonWindow_->snapshot();
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 800);

  bool gone = false;
  animator_->dismiss(summonWindow_, picture, false, [&] { gone = true; });
  EXPECT_TRUE(animator_->isAnimating());
  // Checked before the main loop runs again: the real window must not linger beneath its folding
  // picture.
  EXPECT_FALSE(gtk_widget_get_visible(window_));
  size_t frames = 0;
  playUntil([&] { return gone; }, "desktop-dismiss", &frames);
  EXPECT_EQ(host_->overlays, 1);
  EXPECT_GT(frames, 0u) << "the overlay never drew the fold";
  EXPECT_FALSE(animator_->isAnimating());
  EXPECT_FALSE(gtk_widget_get_visible(window_));

  bool back = false;
  animator_->summon(summonWindow_, false, [&] { back = true; });
  EXPECT_TRUE(animator_->isAnimating());
  // The window is shown from the start of the summon; only at the end must it also be fully
  // opaque.
  EXPECT_TRUE(gtk_widget_get_visible(window_));
  frames = 0;
  playUntil([&] { return back; }, "desktop-summon", &frames);
  EXPECT_EQ(host_->overlays, 2);
  EXPECT_GT(frames, 0u) << "the overlay never drew the unfold";
  EXPECT_FALSE(animator_->isAnimating());
  EXPECT_TRUE(gtk_widget_get_visible(window_));
  EXPECT_DOUBLE_EQ(gtk_widget_get_opacity(window_), 1.0);

  // "none": a short fade.
  bool faded = false;
  // With no picture and the flag set the window itself fades, so it has to stay visible until the
  // fade ends.
  animator_->dismiss(summonWindow_, nullptr, true, [&] { faded = true; });
  EXPECT_TRUE(gtk_widget_get_visible(window_));
  EXPECT_TRUE(pt::spinUntil([&] { return faded; }));
  EXPECT_FALSE(gtk_widget_get_visible(window_));
  // The opacity is back at 1 once the window is hidden, or the next time it is shown it would be
  // invisible.
  EXPECT_DOUBLE_EQ(gtk_widget_get_opacity(window_), 1.0);
}

TEST_F(SummonDesktop, WithoutACompositorTogglesAreInstant) {
  ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default()));
  // The host refuses with null rather than making a window whose transparent parts could not be
  // blended with the desktop.
  EXPECT_FALSE(host_->makeOverlay(host_->monitors().at(0), std::make_shared<OrigamiStage>(anim::Rect{0, 0, 1280, 1024}, 1),
                                  loop_.clock().uptime()));
  int done = 0;
  animator_->dismiss(summonWindow_, summonWindow_->snapshot(), false, [&] { ++done; });
  // The main loop has not run since the call, so the callback must have come from within dismiss()
  // itself.
  EXPECT_EQ(done, 1);
  EXPECT_FALSE(animator_->isAnimating());
  EXPECT_FALSE(gtk_widget_get_visible(window_));
  animator_->summon(summonWindow_, false, [&] { ++done; });
  EXPECT_EQ(done, 2);
  EXPECT_TRUE(gtk_widget_get_visible(window_));
  EXPECT_DOUBLE_EQ(gtk_widget_get_opacity(window_), 1.0);
}

TEST_F(SummonDesktop, HostReportsTheMonitor) {
  auto monitors = host_->monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].frame, (anim::Rect{0, 0, 1280, 1024}));
  EXPECT_EQ(monitors[0].scale, 1);
  EXPECT_FALSE(host_->reducedMotion());
  // GtkSettings is shared by the whole process, so the value is put back below for the tests that
  // follow.
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
  EXPECT_TRUE(host_->reducedMotion());
  g_object_set(gtk_settings_get_default(), "gtk-enable-animations", TRUE, nullptr);
}

}  // namespace
}  // namespace quillet::gtk
