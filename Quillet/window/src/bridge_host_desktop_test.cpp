// The bridge over a real WebKitGTK view: pages served from a loopback server, the app
// origin on 127.0.0.1 and a foreign origin on 127.0.0.2.
#include <gtest/gtest.h>


#include <filesystem>
#include <fstream>
#include <optional>

#include "quillet/platform/glib_main_loop.h"
#include "quillet/platform/webkit_engine.h"
#include "quillet/window/bridge_host.h"
#include "quillet/window/help_scheme.h"
#include "quillet/window/quillet_web_view.h"
#include "testing/desktop_view_host.h"
#include "testing/http_test_server.h"

namespace quillet {
namespace {

namespace pt = platform::testing;
using std::chrono::milliseconds;

// Answers each request at once with {"handled": type}, so a page awaiting a request gets its reply
// without the test stepping in. Events and requests go into separate lists, which lets a test
// prove that a refused message reached neither.
struct Recorder : BridgeHostDelegate {
  std::vector<BridgeMessage> events;
  std::vector<BridgeMessage> requests;
  void bridgeHostDidReceive(BridgeHost&, const BridgeMessage& event) override { events.push_back(event); }
  void bridgeHostHandle(BridgeHost&, const BridgeMessage& request, BridgeReply reply) override {
    requests.push_back(request);
    reply.send({{"handled", request.type}});
  }
  // Finds the first event of this type, or null. The pointer leads into the events vector, so it
  // holds only until the next event is appended or the list is cleared.
  const BridgeMessage* event(std::string_view type) const {
    for (const auto& e : events) {
      if (e.type == type) return &e;
    }
    return nullptr;
  }
};

// Every page of these tests posts through this.
constexpr char kPrelude[] = R"(<!doctype html><meta charset="utf-8"><script>
const q = (m) => window.webkit.messageHandlers.quillet.postMessage(m);
const shown = (r) => r === null ? "null" : r;
const report = (payload) => q({v: 1, type: "report", payload});
</script>)";

// The prelude closes its own script element, so the test's script runs as a second one. Top-level
// const names of one classic script are visible to the next, which is how q, shown and report can
// be used there.
std::string page(const std::string& script) { return std::string(kPrelude) + "<script>" + script + "</script>"; }

class BridgeDesktopTest : public ::testing::Test {
 protected:
  // The engine is built once for the suite and shared by its tests, while servers, loop, view and
  // bridge are new for each test. The bridge's handler has to be named here, when the engine is
  // created.
  static void SetUpTestSuite() {
    ASSERT_TRUE(pt::startToolkit()) << "no display";
    folder_ = new pt::EngineFolder("quillet-webview");
    engine_ = pt::createTestEngine(folder_->path(), {bridgeHandler()}).release();
  }

  // The engine goes first because it was created on the folder's path.
  static void TearDownTestSuite() {
    delete engine_;
    delete folder_;
  }

  // Zoom 1.5 is not just decoration: the first test reads it back from the view.
  BridgeDesktopTest()
      : web(*engine_, loop, options(), WebViewLook{1.5, {0.1, 0.1, 0.1, 1}}), window(web.view()) {
    host.setDelegate(&delegate);
  }

  // Runs while web is being initialised, so it may use only members declared before web. It reads
  // app's address, which makes the loopback server's origin the app origin of the bridge.
  BridgeHostOptions options() {
    BridgeHostOptions o{OriginRules(*WebOrigin::from_string(app.url("")), false)};
    o.appVersion = "2.3.1";
    o.log = [](std::string_view) {};
    return o;
  }

  // Serves `html` at `path` of `server` and loads it.
  void open(pt::HttpTestServer& server, const std::string& path, const std::string& html) {
    pt::HttpScript script;
    script.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    script.body = html;
    server.script(path, script);
    view->loadUrl(server.url(path));
  }

  // Spins the main loop until the event is there, then looks it up again. Null means the spin
  // ended without it, so callers assert the pointer before reading through it.
  const BridgeMessage* waitFor(std::string_view type) {
    pt::spinUntil([&] { return delegate.event(type) != nullptr; });
    return delegate.event(type);
  }

  static inline platform::WebEngine* engine_ = nullptr;
  static inline pt::EngineFolder* folder_ = nullptr;

  // The order of these members matters. The servers come first because options() needs the address
  // of app, and web follows loop and delegate, so it is destroyed before both. The window, view
  // and host all refer to web and therefore stand after it.
  pt::HttpTestServer app{"127.0.0.1"};
  pt::HttpTestServer foreign{"127.0.0.2"};
  platform::GlibMainLoop loop;
  Recorder delegate;
  QuilletWebView web;
  pt::OffscreenViewHost window;
  platform::WebView* view = &web.view();
  BridgeHost& host = web.bridge();
};

// Walks one page through the whole life of a connection: a request before hello, hello itself, a
// repeated hello, a request, then traffic from the native side. The page's receive() echoes
// whatever it gets and picks its answer by message type. For willQuit it returns a promise that
// never settles, which forces the time-out.
TEST_F(BridgeDesktopTest, HelloEventsAndNativeRequestsOverTheRealBridge) {
  open(app, "/app.html", page(R"(
    window.quilletDesktop = { receive(m) {
      q({v: 1, type: "echo", payload: {m}});
      if (m.type === "ask") return {ok: true, payload: {answer: 42}};
      if (m.type === "boom") throw new Error("boom");
      if (m.type === "willQuit") return new Promise(() => {});
    } };
    (async () => {
      const early = await q({v: 1, type: "confirm", id: "early", payload: {}});
      const hello = await q(JSON.stringify({v: 1, type: "hello", id: "h1", payload: {bridge: 7, webVersion: "desk"}}));
      const again = await q({v: 1, type: "hello", payload: {}});
      const request = await q({v: 1, type: "confirm", id: "c1", payload: {}});
      await report({early, hello, again: shown(again), request});
    })();)"));
  const BridgeMessage* report = waitFor("report");
  ASSERT_TRUE(report);
  const Object& p = report->payload;
  // A request sent before hello is still answered, with an error object and not with null, because
  // its sender is accepted and only the connection is lacking.
  EXPECT_EQ(read_string(*read_object(p, "early"), "error"), "not_connected");
  const Object* hello = read_object(p, "hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(read_string(*hello, "id"), "h1");
  const Object* hp = read_object(*hello, "payload");
  ASSERT_TRUE(hp);
  // The page offered bridge 7 and the host answers with its own version, 1. This hello was also
  // sent as JSON text, while the other messages went as objects, so both forms of body are
  // covered.
  EXPECT_EQ(read_int(*hp, "bridge"), 1);
  EXPECT_EQ(read_string(*hp, "platform"), "macos");
  EXPECT_EQ(read_strings(*hp, "capabilities"), BridgeHost::capabilities(false, false));
  // A hello without an id has no reply to match, so its promise resolves to null, which shown()
  // turns into text that read_string can find.
  EXPECT_EQ(read_string(p, "again"), "null");
  EXPECT_EQ(*read_object(*read_object(p, "request"), "payload"), (Object{{"handled", "confirm"}}));
  EXPECT_EQ(host.webVersion(), std::nullopt);  // the last hello named none
  EXPECT_EQ(view->zoom(), 1.5);

  // Events reach window.quilletDesktop.receive with every JSON kind intact.
  Object sent{{"route", Object{{"view", "today"}}}, {"none", nullptr}, {"yes", true}, {"list", Array{1, "x", 2.5}}};
  // No echo can be older than this one, since receive() has not been called before. That makes the
  // first echo found the one for navigate.
  host.send("navigate", sent);
  const BridgeMessage* echo = waitFor("echo");
  ASSERT_TRUE(echo);
  EXPECT_EQ(*read_object(echo->payload, "m"), (Object{{"v", 1}, {"type", "navigate"}, {"payload", sent}}));

  // Each answer goes to its own request's place: on a busy machine the short time-out can
  // end before the page has answered the other two.
  std::optional<PageRequestResult> results[3];
  size_t answered = 0;
  // The index is captured by value and the rest by reference, so each callback keeps its own slot
  // while all share the counter. The locals must outlive the callbacks, hence the wait for all
  // three below.
  auto collect = [&](size_t i) {
    return [&, i](PageRequestResult r) {
      results[i] = std::move(r);
      ++answered;
    };
  };
  host.request("ask", {}, milliseconds(10000), collect(0));
  host.request("boom", {}, milliseconds(10000), collect(1));
  // Only this request is meant to run out of time, so it alone gets a short limit. The other two
  // have ten seconds, enough for a slow machine to answer before they would time out.
  host.request("willQuit", {}, milliseconds(300), collect(2));
  ASSERT_TRUE(pt::spinUntil([&] { return answered == 3; }));
  EXPECT_EQ(results[0], PageRequestResult(Object{{"answer", 42}}));
  EXPECT_EQ(results[1], PageRequestResult(std::string("script_error")));
  EXPECT_EQ(results[2], PageRequestResult(std::string("timeout")));
}

// Posts the same probe from four kinds of frame, then from a foreign main page. The parent says
// hello first: without a connection a probe from an accepted sender would get a not_connected
// object, and the test could not tell a missing hello from a refused frame.
TEST_F(BridgeDesktopTest, SubframesAndOtherOriginsReachNoDelegate) {
  // The probe carries an id, so if it were accepted it would land in delegate.requests and be
  // answered with an object. A refusal gives null, which the child passes to its parent as the
  // text "null".
  pt::HttpScript child;
  child.headers = {{"Content-Type", "text/html"}};
  child.body = page(R"(q({v: 1, type: "probe", id: "p", payload: {}}).then(r => parent.postMessage(shown(r), "*"));)");
  app.script("/child.html", child);
  foreign.script("/child.html", child);
  const std::string srcdoc = "<script>window.webkit.messageHandlers.quillet.postMessage("
                             "{v: 1, type: 'probe', id: 'p', payload: {}}).then(r => parent.postMessage("
                             "r === null ? 'null' : r, '*'));<\\/script>";
  // The srcdoc text sits inside a double-quoted script string, so it uses single quotes and writes
  // its closing tag with a backslash; a plain closing tag would end the outer script early. The
  // four frames are a same-origin child, a foreign child, a srcdoc frame and a sandboxed srcdoc
  // frame. The report goes out once all four have answered.
  open(app, "/frames.html", page(R"(
    (async () => {
      await q({v: 1, type: "hello", payload: {}});
      const results = [];
      window.addEventListener("message", (e) => {
        results.push(e.data);
        q({v: 1, type: "frame", payload: {r: e.data}});
        if (results.length === 4) report({results});
      });
      for (const [attr, value] of [["src", "/child.html"], ["src", ")" + foreign.url("/child.html") + R"("],
                                   ["srcdoc", ")" + srcdoc + R"("], ["sandbox", ")" + srcdoc + R"("]]) {
        const frame = document.createElement("iframe");
        if (attr === "sandbox") { frame.sandbox = "allow-scripts"; frame.srcdoc = value; }
        else frame[attr] = value;
        document.body.appendChild(frame);
      }
    })();)"));
  const BridgeMessage* report = waitFor("report");
  ASSERT_TRUE(report);
  EXPECT_EQ(read_array(report->payload, "results")->size(), 4u);
  for (const Value& r : *read_array(report->payload, "results")) EXPECT_EQ(r, Value("null"));
  EXPECT_TRUE(delegate.requests.empty());

  // A foreign page that tries to replace the handler, JSON and Promise gets null.
  delegate.events.clear();
  host.disconnect();  // as the window does when a new page starts loading
  // q looks up window.webkit at the moment it is called. Had one of these replacements taken hold,
  // q would throw or get a plain string without then(), and the title would never be set.
  open(foreign, "/foreign.html", page(R"(
    try { Object.defineProperty(window, "webkit", {value: {}}); } catch (e) {}
    try { window.webkit.messageHandlers.quillet.postMessage = () => "forged"; } catch (e) {}
    try { delete window.webkit; } catch (e) {}
    window.JSON = {stringify: () => "{}", parse: () => ({})};
    window.Promise = function () { throw new Error("no promises"); };
    q({v: 1, type: "hello", id: "h", payload: {}}).then(r => { document.title = "done:" + shown(r); });)"));
  // The foreign page cannot report over the bridge, so it leaves its result in the document title.
  // The comparison with 0 makes this a test for the prefix.
  ASSERT_TRUE(pt::spinUntil([&] { return view->title().rfind("done:", 0) == 0; }));
  EXPECT_EQ(view->title(), "done:null");
  EXPECT_TRUE(delegate.events.empty());
  EXPECT_FALSE(host.connected());
}

// The counterpart of the foreign page: here the origin is accepted, so hello has to work although
// the page has replaced its own JSON and Promise. A body made with the page's stringify would be
// just "{}" and would carry no type.
TEST_F(BridgeDesktopTest, TheAppPageKeepsWorkingWhenItReplacesJsonAndPromise) {
  open(app, "/tricks.html", page(R"(
    try { Object.defineProperty(window, "webkit", {value: {}}); } catch (e) {}
    window.JSON = {stringify: () => "{}", parse: () => ({})};
    window.Promise = function () { throw new Error("no promises"); };
    q({v: 1, type: "hello", id: "h", payload: {}}).then(r => report({ok: r.ok, caps: r.payload.capabilities.length}));)"));
  const BridgeMessage* report = waitFor("report");
  ASSERT_TRUE(report);
  EXPECT_EQ(read_bool(report->payload, "ok"), true);
  // Fourteen is the list without bundled help or speech models, as the options set neither.
  EXPECT_EQ(read_int(report->payload, "caps"), 14);
}

// Text bodies have a limit of 262144 bytes, while objects may be larger up to a cap of their own.
// text() pads with "a" to an exact length, and since all of it is ASCII, characters and bytes
// count the same.
TEST_F(BridgeDesktopTest, TextAndObjectSizesAtTheirLimits) {
  open(app, "/sizes.html", page(R"(
    const text = (type, bytes) => {
      const head = '{"v":1,"type":"' + type + '","payload":{"t":"', tail = '"}}';
      return head + "a".repeat(bytes - head.length - tail.length) + tail;
    };
    (async () => {
      await q({v: 1, type: "hello", payload: {}});
      const over = await q(text("overText", 262145));
      await q(text("exactText", 262144));
      const huge = await q({v: 1, type: "huge", id: "x", payload: {s: "a".repeat(9 * 1024 * 1024)}});
      const samples = new Uint8Array(80000 * 4);
      for (let i = 0; i < samples.length; i++) samples[i] = i % 251;
      let binary = "";
      for (let i = 0; i < samples.length; i++) binary += String.fromCharCode(samples[i]);
      await q({v: 1, type: "transcribe.audio", payload: {stream: "me", pcm: btoa(binary)}});
      await report({over: shown(over), huge: shown(huge)});
    })();)"));
  const BridgeMessage* report = waitFor("report");
  ASSERT_TRUE(report);
  // Null alone proves little here, as a delivered event without an id gets null too. The missing
  // overText event below is what shows the refusal.
  EXPECT_EQ(read_string(report->payload, "over"), "null");
  EXPECT_EQ(read_string(report->payload, "huge"), "null");
  EXPECT_FALSE(delegate.event("overText"));
  EXPECT_TRUE(delegate.event("exactText"));
  // The 9 MiB message had an id, so it would have shown up here as a request had it passed.
  EXPECT_TRUE(delegate.requests.empty());
  const BridgeMessage* audio = delegate.event("transcribe.audio");
  ASSERT_TRUE(audio);
  // 80000 * 4 = 320000 bytes make 106667 base64 groups of three, the last one padded, and 106667 *
  // 4 = 426668 characters. That is well over the text limit, so the object was not measured as
  // text.
  EXPECT_EQ(read_string(audio->payload, "pcm").value_or("").size(), 426668u);
}

// Loads a ten-byte file through the help scheme with fetch, once for each kind of range and once
// without one. Each byte is its own offset, so the body shows directly which part was served.
TEST_F(BridgeDesktopTest, HelpVideosAnswerRangeFetchesFromTheAppPage) {
  // The files must be in place before the handler is built, because its constructor reads
  // topics.json and checks that the video is readable.
  std::filesystem::path help = *folder_ / "Help";
  std::filesystem::create_directories(help);
  std::ofstream(help / "ten.mp4", std::ios::binary) << "0123456789";
  std::ofstream(help / "topics.json") << R"({"topics": [{"video": {"id": "aa", "file": "ten.mp4"}}]})";
  // Static because the engine keeps a callback into the handler and lives until the suite is torn
  // down, longer than this test.
  static HelpSchemeHandler handler(help);
  EXPECT_FALSE(HelpSchemeHandler(std::nullopt).registerScheme(*engine_, *WebOrigin::from_string(app.url(""))));
  ASSERT_TRUE(handler.registerScheme(*engine_, *WebOrigin::from_string(app.url(""))));
  open(app, "/help.html", page(R"(
    const get = async (url, range) => {
      try {
        const r = await fetch(url, range ? {headers: {Range: range}} : {});
        return {status: r.status, body: await r.text()};
      } catch (e) { return {error: String(e)}; }
    };
    (async () => {
      await q({v: 1, type: "hello", payload: {}});
      await report({
        part: await get("quillet-help://video/aa", "bytes=6-9"),
        suffix: await get("quillet-help://video/aa", "bytes=-4"),
        whole: await get("quillet-help://video/aa"),
        missing: await get("quillet-help://video/a_b"),
      });
    })();)"));
  const BridgeMessage* report = waitFor("report");
  ASSERT_TRUE(report);
  // The page cannot read Content-Range across origins; the unit tests check the headers.
  const Object& p = report->payload;
  EXPECT_EQ(*read_object(p, "part"), (Object{{"status", 206}, {"body", "6789"}}));
  // The last 4 of 10 bytes start at 10 - 4 = 6, so the suffix form gives the same bytes as 6-9.
  EXPECT_EQ(*read_object(p, "suffix"), (Object{{"status", 206}, {"body", "6789"}}));
  EXPECT_EQ(*read_object(p, "whole"), (Object{{"status", 200}, {"body", "0123456789"}}));
  // The underscore is not allowed in a video id, so the load fails and fetch rejects; the page's
  // catch turns that into the error field.
  EXPECT_TRUE(read_string(*read_object(p, "missing"), "error")) << to_json_text(Value(p));
}

}  // namespace
}  // namespace quillet
