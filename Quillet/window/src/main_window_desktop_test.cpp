// Main windows over a real WebKitGTK view in a real GTK window: pages from loopback servers,
// the application on 127.0.0.1 and another site on 127.0.0.2.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "quillet/platform/glib_main_loop.h"
#include "quillet/platform/gtk_desktop.h"
#include "quillet/platform/webkit_engine.h"
#include "quillet/window/main_window_controller.h"
#include "testing/desktop_view_host.h"
#include "testing/fake_alerts.h"
#include "testing/fake_desktop.h"
#include "testing/http_test_server.h"

namespace quillet {
namespace {

namespace pt = platform::testing;
using std::chrono::milliseconds;

// Pages report to the test by posting "report" events over the bridge.
constexpr char kPrelude[] = R"(<!doctype html><meta charset="utf-8"><script>
const q = (m) => window.webkit.messageHandlers.quillet.postMessage(m);
const greeted = q({v: 1, type: "hello", payload: {bridge: 1}});
const report = async (payload) => { await greeted; return q({v: 1, type: "report", payload}); };
</script>)";

// An app page's script for expectAppPageKept: it reports each frame message, and answers a
// command with its id, the status of a request to its own server and what its own frames show:
// a written one, and one that it moves from a written page to a blank one.
constexpr char kKeptPage[] = R"(<script>
onmessage = (e) => report({frame: e.data});
const shown = (f) => new Promise((done) => {
  f.onload = () => done(f.contentDocument.body.innerHTML || f.contentWindow.location.href);
});
const ownFrames = async () => {
  const written = document.createElement("iframe"), blank = document.createElement("iframe");
  written.srcdoc = blank.srcdoc = "<p>own</p>";
  const first = Promise.all([shown(written), shown(blank)]);
  document.body.append(written, blank);
  const [w] = await first;
  const moved = shown(blank);
  blank.removeAttribute("srcdoc");
  blank.src = "about:blank";
  return w + "|" + await moved;
};
window.quilletDesktop = {receive: async (m) => {
  if (m.type !== "command") return;
  const fetched = await fetch(location.href, {cache: "no-store"}).then((r) => String(r.status), (e) => String(e));
  report({frame: m.payload.id, fetched, frames: await ownFrames()});
}};
</script>)";

struct Reports : BridgeHostDelegate {
  std::vector<BridgeMessage> events;
  void bridgeHostDidReceive(BridgeHost&, const BridgeMessage& e) override { events.push_back(e); }
  void bridgeHostHandle(BridgeHost&, const BridgeMessage&, BridgeReply reply) override { reply.fail("unavailable"); }
  const Object* report() const {
    for (const auto& e : events) {
      if (e.type == "report") return &e.payload;
    }
    return nullptr;
  }
  // Some report said `frame`.
  bool reported(std::string_view frame) const {
    for (const auto& e : events) {
      if (e.type == "report" && read_string(e.payload, "frame") == frame) return true;
    }
    return false;
  }
};

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class MainWindowDesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(pt::startToolkit()) << "no display";
    folder_ = new pt::EngineFolder("quillet-window");
    engine_ = pt::createTestEngine(*folder_ / "web", {bridgeHandler()}).release();
  }
  static void TearDownTestSuite() {
    delete engine_;
    delete folder_;
  }

  std::unique_ptr<MainWindowController> make(const std::string& url, bool primary = false,
                                             platform::DefaultsStore* frames = nullptr, double zoom = 1.0,
                                             std::optional<std::string> app_origin = std::nullopt) {
    BridgeHostOptions bridge{OriginRules(*WebOrigin::from_string(app_origin.value_or(app.url(""))), true)};
    bridge.log = [](std::string_view) {};
    WebContentServices services{loop, network, opener, alerts, dialogs, *desktop, [](std::string_view) {}};
    auto content = std::make_unique<WebContentController>(*engine_, services, bridge, WebViewLook{zoom},
                                                          *Url::parse(url));
    content->bridge().setDelegate(&reports);
    auto controller = std::make_unique<MainWindowController>(platform::createGtkWindow(), std::move(content), primary,
                                                             *desktop, frames);
    controller->window().show();
    return controller;
  }

  void serve(pt::HttpTestServer& server, const std::string& path, const std::string& html,
             platform::HttpHeaders extra = {}) {
    pt::HttpScript script;
    script.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    for (auto& h : extra) script.headers.push_back(h);
    script.body = html;
    server.script(path, script);
  }

  // A window on a plain page of the application, once its document committed; none when it
  // never did.
  std::unique_ptr<MainWindowController> committedPage() {
    serve(app, "/", std::string(kPrelude) + "<p>page</p>");
    auto window = make(app.url("/"));
    window->content().start(std::nullopt);
    if (!pt::spinUntil([&] { return window->content().committedUrl().has_value(); })) return nullptr;
    return window;
  }

  // Loads `path` of the application, an attachment, and saves it at `target` when asked.
  ::testing::AssertionResult saveAttachment(MainWindowController& window, const std::string& path,
                                             const std::filesystem::path& target) {
    const size_t asked = dialogs.saves.size();
    window.content().webView().view().loadUrl(app.url(path));
    if (!pt::spinUntil([&] { return dialogs.saves.size() > asked; })) {
      return ::testing::AssertionFailure() << "no save dialog for " << path;
    }
    dialogs.saves[asked].done(target);
    return ::testing::AssertionSuccess();
  }

  const Object* waitReport() {
    pt::spinUntil([&] { return reports.report() != nullptr; });
    return reports.report();
  }

  // The app page is the one that was there: its bridge answers both ways, its own requests
  // reach its server, its own written and blank frames load, the window's owner saw no
  // disconnect and only `opened` went to the browser. The page answers a command as
  // kKeptPage's script does.
  void expectAppPageKept(MainWindowController& window, int disconnects, const std::vector<std::string>& opened = {}) {
    reports.events.clear();
    window.sendCommand("still here");
    const Object* still = waitReport();
    ASSERT_TRUE(still);
    EXPECT_EQ(read_string(*still, "frame"), "still here");
    EXPECT_EQ(read_string(*still, "fetched"), "200");
    EXPECT_EQ(read_string(*still, "frames"), "<p>own</p>|about:blank");
    EXPECT_TRUE(window.content().bridge().connected());
    EXPECT_EQ(disconnects, 0);
    EXPECT_EQ(opener.opened, opened);
  }

  static inline platform::WebEngine* engine_ = nullptr;
  static inline pt::EngineFolder* folder_ = nullptr;

  pt::HttpTestServer app{"127.0.0.1"};
  pt::HttpTestServer foreign{"127.0.0.2"};
  platform::GlibMainLoop loop;
  pt::FakeNetworkMonitor network;
  pt::FakeUriOpener opener;
  pt::FakeAlerts alerts;
  pt::FakeDialogs dialogs;
  std::unique_ptr<platform::DesktopSettings> desktop = platform::createGtkDesktopSettings();
  Reports reports;
};

TEST_F(MainWindowDesktopTest, MainFrameLinksToAnotherSiteGoToTheBrowserIframesLoadThere) {
  serve(foreign, "/inner.html", "<p>inner</p>");
  serve(foreign, "/away.html", "<p>away</p>");
  serve(app, "/", std::string(kPrelude) + R"(<iframe id="f"></iframe><script>
    const f = document.getElementById("f");
    f.onload = () => { report({iframe: true}); location.href = ")" + foreign.url("/away.html") + R"("; };
    f.src = ")" + foreign.url("/inner.html") + R"(";
  </script>)");
  auto window = make(app.url("/"));
  window->content().start(std::nullopt);
  ASSERT_TRUE(waitReport());
  ASSERT_TRUE(pt::spinUntil([&] { return !opener.opened.empty(); }));
  EXPECT_EQ(opener.opened, std::vector<std::string>{foreign.url("/away.html")});
  EXPECT_EQ(window->content().committedUrl(), app.url("/"));
  // The iframe's page loaded; the main frame's request reached the other site once.
  size_t inner = 0, away = 0;
  for (const auto& r : foreign.requests()) {
    inner += r.target == "/inner.html";
    away += r.target == "/away.html";
  }
  EXPECT_EQ(inner, 1u);
  EXPECT_EQ(away, 1u);
}

// Stands for the application: a disconnect of the page stops its capture.
struct CaptureOwner : MainWindowControllerDelegate {
  int disconnects = 0;
  bool windowControllerShouldClose(MainWindowController&) override { return true; }
  void windowControllerDidBecomeKey(MainWindowController&) override {}
  void windowControllerDidDisconnect(MainWindowController&) override { ++disconnects; }
};

TEST_F(MainWindowDesktopTest, RegressionALinkToAnotherSiteLeavesTheCapturingPageAsItWas) {
  std::string unreachable;
  {
    pt::HttpTestServer gone{"127.0.0.2"};
    unreachable = gone.url("/closed");
  }
  serve(foreign, "/away.html", "<p>away</p>");
  // The page follows each address the application names in a "command", and after "ping"
  // sends a request and reports its answer.
  serve(app, "/", std::string(kPrelude) + R"(<script>
    let pings = 0;
    window.quilletDesktop = { receive(m) {
      if (m.type !== "command") return;
      if (m.payload.id !== "ping") { location.href = m.payload.id; return; }
      q({v: 1, type: "capture.state", id: "p" + ++pings, payload: {}}).then((r) => report({ping: pings, r}));
    } };
    report({ready: true});
  </script>)");
  auto window = make(app.url("/"));
  CaptureOwner owner;
  window->delegate = &owner;
  bool offline = false;
  window->content().onReveal = [&] { offline |= window->content().offlineView().shown(); };
  window->content().start(std::nullopt);
  ASSERT_TRUE(waitReport());
  ASSERT_TRUE(pt::spinUntil([&] { return window->headerInTitlebar(); }));
  int pings = 0;
  for (const std::string& away : {foreign.url("/away.html"), unreachable}) {
    SCOPED_TRACE(away);
    opener.opened.clear();
    reports.events.clear();
    window->sendCommand(away);
    ASSERT_TRUE(pt::spinUntil([&] { return !opener.opened.empty(); }));
    pt::spinUntil([] { return false; }, milliseconds(300));  // what would follow the refusal comes now
    window->sendCommand("ping");
    const Object* answered = waitReport();
    ASSERT_TRUE(answered);
    EXPECT_EQ(read_int(*answered, "ping"), ++pings);
    const Object* reply = read_object(*answered, "r");
    ASSERT_TRUE(reply);
    EXPECT_EQ(read_string(*reply, "error"), "unavailable");  // answered by the application, not "not_connected"
    EXPECT_EQ(opener.opened, std::vector<std::string>{away});
    EXPECT_EQ(owner.disconnects, 0);
    EXPECT_TRUE(window->content().bridge().connected());
    EXPECT_TRUE(window->headerInTitlebar());
    EXPECT_FALSE(window->content().offlineView().shown());
    EXPECT_FALSE(offline);
    EXPECT_EQ(window->content().committedUrl(), app.url("/"));
  }
}

TEST_F(MainWindowDesktopTest, AConnectedPageDrawsTheHeaderAndGetsTheTitlebar) {
  serve(app, "/", std::string(kPrelude) + R"(<script>
    const seen = [];
    window.quilletDesktop = { receive(m) { seen.push(m); if (m.type === "titlebar") report(m.payload); } };
    q({v: 1, type: "hello", payload: {bridge: 1}});
  </script>)");
  auto window = make(app.url("/"), false, nullptr, 1.25);
  window->content().start(std::nullopt);
  const Object* titlebar = waitReport();
  ASSERT_TRUE(titlebar);
  EXPECT_EQ(titlebar->at("height"), Value(41.6));
  EXPECT_EQ(titlebar->at("fullScreen"), Value(false));
  EXPECT_TRUE(window->headerInTitlebar());
  // A new document disconnects the bridge and brings the header strip back.
  serve(app, "/plain", "<p>plain</p>");
  window->content().webView().view().loadUrl(app.url("/plain"));
  ASSERT_TRUE(pt::spinUntil([&] { return !window->content().bridge().connected(); }));
  EXPECT_FALSE(window->headerInTitlebar());
}

TEST_F(MainWindowDesktopTest, APageThatNeverSaysHelloIsRevealed) {
  serve(app, "/", "<p>plain</p>");
  auto window = make(app.url("/"));
  bool revealed = false;
  window->content().onReveal = [&] { revealed = true; };
  window->content().start(std::nullopt);
  ASSERT_TRUE(pt::spinUntil([&] { return revealed; }));
  EXPECT_TRUE(window->content().revealed());
  EXPECT_FALSE(window->content().offlineView().shown());
}

TEST_F(MainWindowDesktopTest, TheOfflineViewShowsAndRecovers) {
  std::string url;
  uint16_t port = 0;
  {
    pt::HttpTestServer gone{"127.0.0.1"};
    port = gone.port();
    url = gone.url("/");
  }
  auto window = make(url, false, nullptr, 1.0, url);
  window->content().start(std::nullopt);
  ASSERT_TRUE(pt::spinUntil([&] { return window->content().offlineView().shown(); }));
  EXPECT_EQ(window->content().offlineView().text(), offlineText(OfflineReason::no_answer));
  EXPECT_TRUE(window->content().watchingNetwork());

  pt::HttpTestServer back{"127.0.0.1", port};
  serve(back, "/", "<p>back</p>");
  ASSERT_TRUE(network.report(true));
  ASSERT_TRUE(pt::spinUntil([&] { return !window->content().offlineView().shown() && window->content().revealed(); }));
  EXPECT_EQ(window->content().committedUrl(), url);
}

TEST_F(MainWindowDesktopTest, AttachmentsAreSavedWhereTheDialogSaysABrokenOneKeepsTheOldFile) {
  const auto target = *folder_ / "saved.txt";
  std::ofstream(target) << "old";
  pt::HttpScript file;
  file.headers = {{"Content-Type", "text/plain"}, {"Content-Disposition", "Attachment; filename=\"../x/notes.txt\""}};
  file.body = "new contents";
  app.script("/file", file);
  pt::HttpScript broken = file;
  broken.body = std::string(200000, 'b');
  broken.cutAfter = 1000;
  app.script("/broken", broken);
  auto window = committedPage();
  ASSERT_TRUE(window);

  window->content().webView().view().loadUrl(app.url("/broken"));
  ASSERT_TRUE(pt::spinUntil([&] { return !dialogs.saves.empty(); }));
  EXPECT_EQ(dialogs.saves[0].request.suggestedName, "notes.txt");
  dialogs.saves[0].done(target);
  ASSERT_TRUE(pt::spinUntil([&] { return !alerts.shown.empty(); }));
  EXPECT_EQ(alerts.shown[0].alert.message, "The download didn't finish");
  EXPECT_EQ(readFile(target), "old");

  window->content().webView().view().loadUrl(app.url("/file"));
  ASSERT_TRUE(pt::spinUntil([&] { return dialogs.saves.size() == 2; }));
  dialogs.saves[1].done(target);
  ASSERT_TRUE(pt::spinUntil([&] { return readFile(target) == "new contents"; }));
  EXPECT_FALSE(window->content().offlineView().shown());
}

TEST_F(MainWindowDesktopTest, RegressionCompressedAttachmentsAreSavedAndAPartFileOfTheUsersStays) {
  const auto target = *folder_ / "compressed.txt";
  const auto users = *folder_ / "compressed.txt.part";  // the user's own file of that name
  std::ofstream(users) << "mine";
  pt::HttpScript file;
  file.headers = {{"Content-Type", "text/plain"},
                  {"Content-Disposition", "attachment; filename=compressed.txt"},
                  {"Content-Encoding", "gzip"}};
  // "compressed contents\n" 50 times, gzip-coded: 49 bytes on the wire, 1000 in the file.
  file.body = std::string(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\xce\xcf\x2d\x28\x4a\x2d\x2e\x4e\x4d\x51\x48\xce\xcf\x2b\x49"
      "\xcd\x2b\x29\xe6\x4a\x1e\x15\x1b\x15\x1b\x15\x1b\x56\x62\x00\x15\xd3\xd1\x67\xe8\x03\x00\x00",
      49);
  app.script("/compressed", file);
  auto window = committedPage();
  ASSERT_TRUE(window);
  pt::HttpScript cut{200, {{"Content-Type", "text/plain"}, {"Content-Disposition", "attachment; filename=c.txt"}}};
  cut.body = std::string(200000, 'b');
  cut.cutAfter = 1000;
  app.script("/cut", cut);

  ASSERT_TRUE(saveAttachment(*window, "/cut", target));
  ASSERT_TRUE(pt::spinUntil([&] { return !alerts.shown.empty(); }));
  EXPECT_EQ(readFile(users), "mine");

  ASSERT_TRUE(saveAttachment(*window, "/compressed", target));
  std::string expected;
  for (int i = 0; i < 50; ++i) expected += "compressed contents\n";
  EXPECT_TRUE(pt::spinUntil([&] { return readFile(target) == expected; })) << readFile(target);
  EXPECT_EQ(alerts.shown.size(), 1u);  // only the broken one
  EXPECT_EQ(readFile(users), "mine");
  // Nothing of the downloads' own is left beside the file.
  size_t others = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder_->path())) {
    const auto name = e.path().filename().string();
    others += name.find("compressed.txt") != std::string::npos && name != "compressed.txt" && name != "compressed.txt.part";
  }
  EXPECT_EQ(others, 0u);
}

TEST_F(MainWindowDesktopTest, ForeignFramesGetNoDialogsTheCameraIsRefused) {
  serve(foreign, "/inner.html", R"(<script>
    parent.postMessage({confirm: confirm("x"), prompt: prompt("y"), alert: alert("z") === undefined}, "*");
  </script>)");
  serve(app, "/", std::string(kPrelude) + R"(<script>
    window.addEventListener("message", async (e) => {
      let camera = "granted";
      try { await navigator.mediaDevices.getUserMedia({video: true}); } catch (err) { camera = err.name; }
      report({frame: e.data, camera});
    });
  </script><iframe src=")" + foreign.url("/inner.html") + R"("></iframe>)");
  auto window = make(app.url("/"));
  window->content().start(std::nullopt);
  const Object* r = waitReport();
  ASSERT_TRUE(r);
  const Object* frame = read_object(*r, "frame");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->at("confirm"), Value(false));
  EXPECT_TRUE(frame->at("prompt").is_null());
  EXPECT_EQ(frame->at("alert"), Value(true));
  EXPECT_NE(read_string(*r, "camera"), "granted");
  EXPECT_TRUE(alerts.shown.empty());
  EXPECT_TRUE(dialogs.prompts.empty());
}

TEST_F(MainWindowDesktopTest, AClickInAForeignFrameCannotReplaceTheAppPage) {
  const std::string cover = "position:fixed;left:0;top:0;width:100%;height:100%;border:0;display:block";
  // Another site's embed in a note, itself a page that site made from a blob (which a
  // subframe may show). Each click in it moves the window's main frame to a local page that
  // is no page of the application: "sign in again" made from a blob or written as a data:
  // address, a blank page in any spelling, a script or file system address. The embed tells
  // the app page that it tried once its navigation has been asked for (a link's or a form's
  // after its click or submit event); the user clicks twice.
  const std::string made = "URL.createObjectURL(new Blob(['<p>Sign in again</p>'], {type: 'text/html'}))";
  const std::string tried = "parent.postMessage('tried', '*');";
  auto moveTop = [&](const std::string& address) {
    return "document.onclick = () => { try { top.location.href = " + address + "; } catch (e) {} " + tried + " };";
  };
  auto linkTo = [&](const std::string& target, const std::string& address) {
    return "const a = document.createElement('a'); a.target = '" + target + "'; a.href = " + address +
           "; a.style.cssText = '" + cover + "'; a.onclick = () => { setTimeout(() => { " + tried +
           " }); }; document.body.append(a);";
  };
  auto linkTop = [&](const std::string& address) { return linkTo("_top", address); };
  // A form whose button covers the embed.
  auto formTo = [&](const std::string& target, const std::string& address) {
    return "const f = document.createElement('form'); f.method = 'post'; f.target = '" + target + "'; f.action = " +
           address + "; f.innerHTML = \"<input name='q' value='x'><button style='" + cover +
           "'>go</button>\"; f.onsubmit = () => { setTimeout(() => { " + tried + " }); }; document.body.append(f);";
  };
  const std::string elsewhere = app.url("/elsewhere");
  struct Attack {
    std::string name, script;
    std::vector<std::string> opened;  // what goes to the browser, once for each of the two clicks
  } attacks[] = {
      {"blob", moveTop(made)},
      {"blob-link", linkTop(made)},
      {"data", moveTop("'data:text/html,<p>Sign in again</p>'")},
      {"about-blank", moveTop("'about:blank'")},
      {"about-blank-link", linkTop("'about:blank'")},
      {"about-blank-replace", "document.onclick = () => { top.location.replace('about:blank'); " + tried + " };"},
      {"about-blank-open-top", "document.onclick = () => { open('about:blank', '_top'); " + tried + " };"},
      {"about-blank-form", formTo("_top", "'about:blank'")},
      {"about-srcdoc", moveTop("'about:srcdoc'")},
      {"about-srcdoc-link", linkTop("'about:srcdoc'")},
      {"about-capitals", moveTop("'ABOUT:BLANK'")},
      {"about-fragment", moveTop("'about:blank#x'")},
      {"about-query", moveTop("'about:blank?x'")},
      {"javascript", moveTop("'javascript:\"<p>Sign in again</p>\"'")},
      {"filesystem", moveTop("'filesystem:' + location.origin + '/temporary/sign-in.html'")},
      // A page of the application's own origin, which would replace or reload the app page.
      {"app-address", moveTop("'" + elsewhere + "'")},
      {"app-address-link", linkTop("'" + elsewhere + "'")},
      // Asked for in a new window or a named one: another site's request goes to the browser.
      {"app-address-new-window-link", linkTo("_blank", "'" + elsewhere + "'"), {elsewhere, elsewhere}},
      {"app-address-named-window-link", linkTo("notes", "'" + elsewhere + "'"), {elsewhere, elsewhere}},
      {"app-address-new-window-form", formTo("_blank", "'" + elsewhere + "'"), {elsewhere, elsewhere}},
  };
  serve(app, "/elsewhere", std::string(kPrelude) + "<p>elsewhere</p>");
  // Every attack runs, whichever fails.
  auto attempt = [&](const Attack& attack) {
    SCOPED_TRACE(attack.name);
    const std::string page = app.url("/" + attack.name);
    serve(foreign, "/" + attack.name + ".html",
          "<template id='t'><p>embed</p><script>" + attack.script + " parent.postMessage('ready', '*');</script>"
          "</template><script>location.replace(URL.createObjectURL(new Blob([t.innerHTML], {type: 'text/html'})));"
          "</script>");
    serve(app, "/" + attack.name,
          std::string(kPrelude) + kKeptPage + "<iframe src='" + foreign.url("/" + attack.name + ".html") +
              "' style='" + cover + "'></iframe>");
    reports.events.clear();
    opener.opened.clear();
    auto window = make(page);
    CaptureOwner owner;
    window->delegate = &owner;
    window->content().start(std::nullopt);
    const Object* ready = waitReport();
    ASSERT_TRUE(ready);
    ASSERT_EQ(read_string(*ready, "frame"), "ready");
    for (int click = 0; click < 2; ++click) {
      reports.events.clear();
      pt::clickView(window->content().webView().view(), 40, 40);
      const Object* r = waitReport();
      ASSERT_TRUE(r) << "the embed did not try, or the app page went";
      EXPECT_EQ(read_string(*r, "frame"), "tried");
      // A page that replaced the app page would commit now.
      pt::spinUntil([&] { return window->content().committedUrl() != page; }, milliseconds(click == 0 ? 500 : 1000));
      EXPECT_EQ(window->content().committedUrl(), page);
    }
    expectAppPageKept(*window, owner.disconnects, attack.opened);
  };
  for (const Attack& attack : attacks) attempt(attack);
}

TEST_F(MainWindowDesktopTest, AFrameOfTheSameSiteCannotMoveTheWindowToAnAppPageUnasked) {
  // An embed of another origin on the application's own site may move the window's main frame
  // without any click: once by script, once by following a link to the top frame. It aims at
  // another page of the application and at the app page itself.
  pt::HttpTestServer sameSite{"127.0.0.1"};
  const std::string page = app.url("/"), elsewhere = app.url("/elsewhere");
  serve(app, "/elsewhere", std::string(kPrelude) + "<p>elsewhere</p>");
  serve(sameSite, "/embed.html", "<script>"
        "top.location.href = '" + elsewhere + "';"
        "const a = document.createElement('a'); a.target = '_top'; a.href = '" + page + "?again';"
        "document.documentElement.append(a); a.click();"
        "parent.postMessage('tried', '*');</script>");
  serve(app, "/", std::string(kPrelude) + kKeptPage + "<iframe src='" + sameSite.url("/embed.html") + "'></iframe>");
  auto window = make(page);
  CaptureOwner owner;
  window->delegate = &owner;
  window->content().start(std::nullopt);
  const Object* tried = waitReport();
  ASSERT_TRUE(tried);
  EXPECT_EQ(read_string(*tried, "frame"), "tried");
  // A page that replaced the app page would commit now.
  pt::spinUntil([&] { return window->content().committedUrl() != page; }, milliseconds(1000));
  EXPECT_EQ(window->content().committedUrl(), page);
  expectAppPageKept(*window, owner.disconnects);
}

TEST_F(MainWindowDesktopTest, AForeignFrameCannotMoveTheAppPageThroughTheSessionHistory) {
  // The window went from one app page to another before the one with another site's embed, so
  // there is somewhere to go back to. The embed goes back on the user's click, or at once.
  const std::string cover = "position:fixed;left:0;top:0;width:100%;height:100%;border:0;display:block";
  const std::string tried = "parent.postMessage('tried', '*');";
  serve(app, "/first", std::string(kPrelude) + "<p>first</p>");
  serve(app, "/second", std::string(kPrelude) + "<p>second</p>");
  struct Attack {
    std::string name, script;
    bool click;
  } attacks[] = {
      {"back", "document.onclick = () => { history.back(); " + tried + " };", true},
      {"go-back-one", "document.onclick = () => { history.go(-1); " + tried + " };", true},
      {"go-back-two", "document.onclick = () => { history.go(-2); " + tried + " };", true},
      {"back-unasked", "history.back(); " + tried, false},
  };
  auto attempt = [&](const Attack& attack) {
    SCOPED_TRACE(attack.name);
    const std::string page = app.url("/" + attack.name);
    serve(foreign, "/" + attack.name + ".html", "<script>" + attack.script + " parent.postMessage('ready', '*');</script>");
    serve(app, "/" + attack.name, std::string(kPrelude) + kKeptPage + "<iframe src='" +
                                      foreign.url("/" + attack.name + ".html") + "' style='" + cover + "'></iframe>");
    auto window = make(app.url("/first"));
    window->content().start(std::nullopt);
    for (const std::string& next : {app.url("/second"), page}) {
      ASSERT_TRUE(pt::spinUntil([&] { return window->content().bridge().connected(); }));
      reports.events.clear();
      window->content().webView().view().loadUrl(next);
      ASSERT_TRUE(pt::spinUntil([&] { return window->content().committedUrl() == next; }));
    }
    ASSERT_TRUE(pt::spinUntil([&] { return reports.reported("ready"); }));
    CaptureOwner owner;
    window->delegate = &owner;
    for (int click = 0; click < (attack.click ? 2 : 1); ++click) {
      reports.events.clear();
      if (attack.click) {
        pt::clickView(window->content().webView().view(), 40, 40);
        const Object* r = waitReport();
        ASSERT_TRUE(r) << "the embed did not try, or the app page went";
        EXPECT_EQ(read_string(*r, "frame"), "tried");
      }
      // A page brought back would commit now.
      pt::spinUntil([&] { return window->content().committedUrl() != page; }, milliseconds(1000));
      EXPECT_EQ(window->content().committedUrl(), page);
    }
    expectAppPageKept(*window, owner.disconnects);
  };
  for (const Attack& attack : attacks) attempt(attack);
}

TEST_F(MainWindowDesktopTest, AnAppPageThatComesBackThroughTheSessionHistorySpeaksTheBridgeAgain) {
  serve(app, "/first", std::string(kPrelude) + kKeptPage);
  serve(app, "/second", std::string(kPrelude) + kKeptPage);
  auto window = make(app.url("/first"));
  window->content().start(std::nullopt);
  ASSERT_TRUE(pt::spinUntil([&] { return window->content().bridge().connected(); }));
  window->content().webView().view().loadUrl(app.url("/second"));
  ASSERT_TRUE(pt::spinUntil([&] { return window->content().committedUrl() == app.url("/second"); }));
  ASSERT_TRUE(pt::spinUntil([&] { return window->content().bridge().connected(); }));
  // The page goes back itself, as the user's own Back would.
  window->content().webView().view().callAsyncFunction("history.back();", {}, nullptr);
  ASSERT_TRUE(pt::spinUntil([&] { return window->content().committedUrl() == app.url("/first"); }));
  EXPECT_TRUE(pt::spinUntil([&] { return window->content().bridge().connected(); }, milliseconds(10000)));
  expectAppPageKept(*window, 0);
}

TEST_F(MainWindowDesktopTest, TheAppPagesOwnNewWindowLinkLoadsInItsView) {
  serve(app, "/elsewhere", std::string(kPrelude) + "<p>elsewhere</p>");
  serve(app, "/", std::string(kPrelude) +
                      "<a target='_blank' href='/elsewhere' style='position:fixed;left:0;top:0;width:100%;"
                      "height:100%'>elsewhere</a>");
  auto window = make(app.url("/"));
  window->content().start(std::nullopt);
  ASSERT_TRUE(pt::spinUntil([&] { return window->content().bridge().connected(); }));
  pt::clickView(window->content().webView().view(), 40, 40);
  EXPECT_TRUE(pt::spinUntil([&] { return window->content().committedUrl() == app.url("/elsewhere"); }));
  EXPECT_EQ(opener.opened, std::vector<std::string>{});
}

TEST_F(MainWindowDesktopTest, TheAppPagesOwnFramesShowBlankPagesAndANewWindowItsFirst) {
  // The application's page fills frames of its own with a blank page and a written one.
  serve(app, "/", std::string(kPrelude) + R"(<iframe id="blank"></iframe><iframe id="written"></iframe><script>
    const loaded = (f) => new Promise((done) => { f.onload = () => done(f.contentDocument.body.innerHTML); });
    const blank = document.getElementById("blank"), written = document.getElementById("written");
    const shown = Promise.all([loaded(blank), loaded(written)]);
    blank.src = "about:blank";
    written.srcdoc = "<p>written</p>";
    shown.then(([b, w]) => report({blank: b, written: w, at: [blank.contentWindow.location.href,
                                                               written.contentWindow.location.href]}));
  </script>)");
  // A window's first document is an empty one.
  auto window = make("about:blank");
  window->content().start(std::nullopt);
  ASSERT_TRUE(pt::spinUntil([&] { return window->content().committedUrl() == "about:blank"; }));
  window->content().webView().view().loadUrl(app.url("/"));
  const Object* r = waitReport();
  ASSERT_TRUE(r);
  EXPECT_EQ(read_string(*r, "blank"), "");
  EXPECT_EQ(read_string(*r, "written"), "<p>written</p>");
  EXPECT_EQ(to_json_text(r->at("at")), R"(["about:blank","about:srcdoc"])");
  EXPECT_EQ(window->content().committedUrl(), app.url("/"));
}

TEST_F(MainWindowDesktopTest, TheAppPageMayMoveToABlobPageOfItsOwn) {
  // The blob page speaks the bridge: it is of the application's origin.
  serve(app, "/", std::string(kPrelude) + R"(<script>
    const page = document.querySelector("script").outerHTML + "<script>report({at: location.href});<" + "/script>";
    location.href = URL.createObjectURL(new Blob([page], {type: "text/html"}));
  </script>)");
  auto window = make(app.url("/"));
  window->content().start(std::nullopt);
  const Object* r = waitReport();
  ASSERT_TRUE(r);
  const std::string at = read_string(*r, "at").value_or("");
  EXPECT_TRUE(at.starts_with("blob:" + app.url("/"))) << at;
  EXPECT_EQ(window->content().committedUrl(), at);
  EXPECT_TRUE(window->content().bridge().connected());
}

TEST_F(MainWindowDesktopTest, ThePrimaryWindowsSizeReturnsOnTheNextStart) {
  platform::DefaultsStore frames(*folder_ / "frames.json", [](std::string_view) {});
  serve(app, "/", "<p>x</p>");
  {
    auto window = make(app.url("/"), true, &frames);
    window->window().setFrame({std::nullopt, 900, 640});
    ASSERT_TRUE(pt::spinUntil([&] { return window->window().frame().width == 900; }));
    window->closeRequested();
  }
  platform::DefaultsStore again(*folder_ / "frames.json", [](std::string_view) {});
  auto window = make(app.url("/"), true, &again);
  EXPECT_EQ(window->window().frame().width, 900);
  EXPECT_EQ(window->window().frame().height, 640);
}

}  // namespace
}  // namespace quillet
