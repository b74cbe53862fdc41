// The WebKitGTK engine and the GTK alerts, under a real display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>

#include "quillet/platform/webkit_engine.h"
#include "testing/desktop_view_host.h"
#include "testing/http_test_server.h"

namespace quillet::platform {
namespace {

// One engine and data folder serve the whole suite, so cookies and other website data carry over
// between tests; server, view and window are new for each test. Pages report by setting a title
// that starts with "done:", and the tests spin the main loop until it appears.
class WebKitEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(testing::startToolkit()) << "no display";
    folder_ = new testing::EngineFolder("quillet-engine");
    // The caps differ, 1024 bytes for quillet and 4096 for quilletPrint, so that a test can tell
    // which one applied. The suite owns the released pointer until TearDownTestSuite.
    engine_ = testing::createTestEngine(folder_->path(), {{"quillet", 1024}, {"quilletPrint", 4096}}).release();
  }
  static void TearDownTestSuite() {
    // The engine goes before the folder that holds its data.
    delete engine_;
    delete folder_;
  }

  void open(const std::string& html) {
    testing::HttpScript script;
    script.headers = {{"Content-Type", "text/html"}};
    script.body = html;
    server.script("/page.html", script);
    view->loadUrl(server.url("/page.html"));
  }

  bool titled() {
    // rfind with position 0 tests whether the title starts with "done:".
    return testing::spinUntil([&] { return view->title().rfind("done:", 0) == 0; });
  }

  static inline WebEngine* engine_ = nullptr;
  static inline testing::EngineFolder* folder_ = nullptr;
  testing::HttpTestServer server{"127.0.0.1"};
  // Members are built in this order and destroyed in reverse: the window needs the view, and the
  // view needs the engine from SetUpTestSuite.
  std::unique_ptr<WebView> view = engine_->createView();
  testing::OffscreenViewHost window{*view};
};

TEST_F(WebKitEngineTest, UserAgentSettingsAndPersistentCookies) {
  EXPECT_EQ(engine_->userAgent(), webUserAgent("2.3.1"));
  EXPECT_TRUE(engine_->userAgent().ends_with(" QuilletDesktop/2.3.1 (macos)"));
  // Longer than the suffix alone, so WebKit's own agent text stands before it.
  EXPECT_GT(engine_->userAgent().size(), std::string(" QuilletDesktop/2.3.1 (macos)").size());
  // max-age makes the cookie a lasting one, which belongs in the cookie file. window.open() runs
  // without a user gesture, so it must give null.
  open(R"(<script>
    document.cookie = "kept=1; max-age=3600";
    const opened = window.open("about:blank");
    document.title = "done:" + JSON.stringify({agent: navigator.userAgent, opened: opened === null});
  </script>)");
  ASSERT_TRUE(titled());
  EXPECT_EQ(view->title(), "done:{\"agent\":\"" + engine_->userAgent() + "\",\"opened\":true}");
  // The file is written some time after the page sets the cookie, so its appearance is waited for.
  EXPECT_TRUE(testing::spinUntil([] { return std::filesystem::exists(*folder_ / "data" / "cookies.sqlite"); }));
}

// Only quilletPrint gets a receiver, so a post to quillet must resolve with null instead of
// waiting forever.
TEST_F(WebKitEngineTest, EachHandlerHasItsOwnReceiverAndCap) {
  std::vector<PageMessage> got;
  view->setMessageReceiver("quilletPrint", [&](PageMessage m, PageAnswer answer) {
    got.push_back(m);
    // The answer is JSON text that the page receives as a value; none becomes null.
    answer(m.tooLarge ? std::nullopt : std::optional<std::string>(R"({"printed":true,"n":null})"));
  });
  // The first post is 3011 bytes as JSON, under the cap of 4096; the second is a text of 4097, one
  // over it.
  open(R"(<script>
    const h = window.webkit.messageHandlers;
    (async () => {
      const printed = await h.quilletPrint.postMessage({html: "x".repeat(3000)});
      const over = await h.quilletPrint.postMessage("y".repeat(4097));
      const none = await h.quillet.postMessage("no receiver");
      const kept = Object.getOwnPropertyDescriptor(window, "webkit");
      document.title = "done:" + JSON.stringify({printed, over, none,
        fixed: !kept.writable && !kept.configurable});
    })();
  </script>)");
  ASSERT_TRUE(titled());
  EXPECT_EQ(view->title(), R"(done:{"printed":{"printed":true,"n":null},"over":null,"none":null,"fixed":true})");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].bodyIsText);
  // The wrapping adds 9 characters before the x's and 2 after them.
  EXPECT_EQ(got[0].body.size(), 3000u + 11u);  // {"html":"..."}
  EXPECT_TRUE(got[0].isMainFrame);
  EXPECT_EQ(got[0].origin, server.url("").substr(0, server.url("").size()));
  // A post over the cap still reaches its receiver, but as a flag with an empty body.
  EXPECT_TRUE(got[1].tooLarge);
  EXPECT_TRUE(got[1].body.empty());
}

TEST_F(WebKitEngineTest, ScriptCallsBindJsonArgumentsAndReportOutcomes) {
  open("<script>document.title = 'done:';</script>");
  ASSERT_TRUE(titled());
  std::vector<ScriptOutcome> outcomes(4);
  int finished = 0;
  // Gives each call a slot of its own, so the outcomes may arrive in any order. The index is
  // captured by value because the parameter is gone when the callback runs.
  auto keep = [&](size_t i) {
    return [&, i](ScriptOutcome o) {
      outcomes[i] = std::move(o);
      ++finished;
    };
  };
  // The argument is JSON text that the script sees as a value named m: null, arrays, fractions and
  // objects come back unchanged, and typeof m.d is "number".
  view->callAsyncFunction("return [m.a, m.b, m.c, typeof m.d];", {{"m", R"({"a":null,"b":[true,1.5],"c":{},"d":1})"}},
                          keep(0));
  view->callAsyncFunction("throw new Error('nope');", {}, keep(1));
  // undefined has no JSON form and is reported as null, not as a failure.
  view->callAsyncFunction("return undefined;", {}, keep(2));
  // The script never uses m, yet an argument that cannot be parsed fails the call.
  view->callAsyncFunction("return 1;", {{"m", "{not json"}}, keep(3));
  ASSERT_TRUE(testing::spinUntil([&] { return finished == 4; }));
  EXPECT_FALSE(outcomes[0].failed);
  EXPECT_EQ(outcomes[0].json, R"([null,[true,1.5],{},"number"])");
  EXPECT_TRUE(outcomes[1].failed);
  EXPECT_EQ(outcomes[2].json, "null");
  EXPECT_TRUE(outcomes[3].failed);
}

TEST_F(WebKitEngineTest, RemembersTheLastButtonPress) {
  EXPECT_FALSE(view->lastButtonPress());
  open("<script>document.title = 'done:';</script>");
  ASSERT_TRUE(titled());
  GtkWidget* widget = GTK_WIDGET(view->nativeWidget());
  // Two presses, of which the second must win: x 40, and 40 + 100 = 140 on the root window.
  for (double x : {12.0, 40.0}) {
    GdkEvent* event = gdk_event_new(GDK_BUTTON_PRESS);
    // gdk_event_free releases the event's window, so the event needs a reference of its own.
    event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
    event->button.button = 1;
    event->button.x = x;
    event->button.y = 34;
    event->button.x_root = x + 100;
    event->button.y_root = 134;
    event->button.time = 77;
    // A hand-made event names no device, so it is given the default seat's pointer.
    gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    gtk_widget_event(widget, event);
    gdk_event_free(event);
  }
  auto press = view->lastButtonPress();
  ASSERT_TRUE(press);
  EXPECT_EQ(press->x, 40);
  EXPECT_EQ(press->rootX, 140);
  EXPECT_EQ(press->rootY, 134);
  EXPECT_EQ(press->time, 77u);
}

// Script dialogs answered while WebKit still asks (as the application answers every
// leave-page question, and every dialog of a page that is not its own): each page goes on.
TEST_F(WebKitEngineTest, RegressionDialogsAnsweredAtOnceLetThePageGoOn) {
  using Kind = ScriptDialog::Kind;
  // A second loopback address makes this server another site to the page.
  testing::HttpTestServer foreign{"127.0.0.2"};
  std::vector<Kind> asked;
  WebViewEvents events;
  events.scriptDialog = [&](const ScriptDialog& dialog, std::function<void(ScriptDialogAnswer)> answer) {
    asked.push_back(dialog.kind);
    // Answered inside the callback, before it returns. Only leave-page questions are accepted;
    // alert and confirm get false.
    answer({dialog.kind == Kind::beforeUnload, std::nullopt});
  };
  view->setEvents(events);
  auto serve = [](testing::HttpTestServer& at, const std::string& path, const std::string& html) {
    testing::HttpScript script;
    script.headers = {{"Content-Type", "text/html"}};
    script.body = "<!doctype html><body style='margin:0'>" + html;
    at.script(path, script);
  };
  auto titledAs = [&](const std::string& title) { return testing::spinUntil([&] { return view->title() == title; }); };
  const std::string guard = "<script>addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = 'unsaved'; });</script>";
  // Fills the view, so that a click at (40, 40) lands on the element whatever the layout.
  const std::string cover = "position:fixed;left:0;top:0;width:100%;height:100%;border:0;display:block";

  // A page guarding unsaved changes, left by a link click, then reloaded.
  serve(server, "/guarded.html", guard + "<a href='/next.html' style='" + cover + "'>next</a><script>document.title = 'done:guarded';</script>");
  // sessionStorage lasts through a reload, so the count tells the loads apart: the first titles
  // the page next1, the reload next2.
  serve(server, "/next.html", guard + "<p style='" + cover + "'>edit</p><script>sessionStorage.n = (+sessionStorage.n || 0) + 1; document.title = 'done:next' + sessionStorage.n;</script>");
  view->loadUrl(server.url("/guarded.html"));
  ASSERT_TRUE(titledAs("done:guarded"));
  // The click follows the link and is also the user's touch that lets the page ask before it is
  // left.
  testing::clickView(*view, 40, 40);
  ASSERT_TRUE(titledAs("done:next1"));
  EXPECT_EQ(asked, std::vector<Kind>{Kind::beforeUnload});
  testing::clickView(*view, 40, 40);  // the user touched the page: leaving it asks
  view->reload();
  ASSERT_TRUE(titledAs("done:next2"));
  EXPECT_EQ(asked, (std::vector<Kind>{Kind::beforeUnload, Kind::beforeUnload}));

  // The page moves to a page of its own made from a blob, which calls alert().
  serve(server, "/blob.html", R"(<script>
    const page = "<script>alert('saved'); document.title = 'done:blob';<" + "/script>";
    location.href = URL.createObjectURL(new Blob([page], {type: "text/html"}));
  </script>)");
  // Forgets the dialogs of the earlier pages, so the check below sees this page's only.
  asked.clear();
  view->loadUrl(server.url("/blob.html"));
  // The page sets this title after alert() returns, so reaching it shows that the script went on.
  ASSERT_TRUE(titledAs("done:blob"));
  EXPECT_EQ(asked, std::vector<Kind>{Kind::alert});

  // A frame of another site that, after a click, moves the top frame to a page of its own
  // that calls confirm().
  serve(foreign, "/frame.html", R"(<script>
    document.onclick = () => {
      const page = "<script>document.title = 'done:' + confirm('leave?');<" + "/script>";
      top.location.href = URL.createObjectURL(new Blob([page], {type: "text/html"}));
    };
    parent.postMessage("ready", "*");
  </script>)");
  // The title changes only after the frame's message, which it posts once its click handler is in
  // place; an earlier click would be lost.
  serve(server, "/host.html", "<iframe src='" + foreign.url("/frame.html") + "' style='" + cover +
                                  "'></iframe><script>onmessage = () => { document.title = 'done:ready'; };</script>");
  asked.clear();
  view->loadUrl(server.url("/host.html"));
  ASSERT_TRUE(titledAs("done:ready"));
  testing::clickView(*view, 40, 40);
  // The "false" is confirm()'s result in the page, which shows that the answer given at once got
  // back to the script.
  ASSERT_TRUE(titledAs("done:false"));
  EXPECT_EQ(asked, std::vector<Kind>{Kind::confirm});
}

// Shows two alerts, one with a parent and one without, and answers them through their GTK
// responses. Each callback must get the index of the button in alert.buttons.
TEST(GtkAlertsTest, AlertsAnswerThroughTheirResponseWithoutANestedLoop) {
  ASSERT_TRUE(testing::startToolkit());
  auto alerts = createGtkAlerts();
  GtkWidget* parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  std::vector<size_t> pressed;
  Alert alert;
  alert.message = "Delete?";
  alert.buttons = {{"Delete", true}, {"Cancel", false}};
  alert.returnButton = 1;
  alert.escapeButton = 1;
  // Finds the alerts among the process's top-level windows. Only the list is freed: the windows in
  // it are not ours.
  auto dialogs = [] {
    std::vector<GtkDialog*> found;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
        found.push_back(GTK_DIALOG(l->data));
      }
    }
    g_list_free(all);
    return found;
  };
  alerts->show(alert, parent, [&](size_t b) { pressed.push_back(b); });
  alerts->show(alert, nullptr, [&](size_t b) { pressed.push_back(b); });
  EXPECT_TRUE(pressed.empty());  // show() returned without waiting for an answer
  auto shown = dialogs();
  ASSERT_EQ(shown.size(), 2u);
  // The order of the top-level windows is not relied on; the alert with a parent is known by its
  // transient window.
  GtkDialog* attached = gtk_window_get_transient_for(GTK_WINDOW(shown[0])) ? shown[0] : shown[1];
  GtkDialog* free_standing = attached == shown[0] ? shown[1] : shown[0];
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(attached)), GTK_WINDOW(parent));
  gtk_dialog_response(attached, 0);
  // This response names no button, so it must count as escapeButton: 0 from the first alert and 1
  // from this one give {0, 1}.
  gtk_dialog_response(free_standing, GTK_RESPONSE_DELETE_EVENT);  // Escape or closing
  EXPECT_EQ(pressed, (std::vector<size_t>{0, 1}));
  // An answered alert must no longer be on screen.
  EXPECT_TRUE(dialogs().empty());
  gtk_widget_destroy(parent);
}

}  // namespace
}  // namespace quillet::platform
