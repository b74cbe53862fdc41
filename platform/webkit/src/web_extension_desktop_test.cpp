// What the web-process extension decides for each frame, under a real display: the
// application's origin is a loopback server on 127.0.0.1, another site one on 127.0.0.2.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

#include "quillet/platform/webkit_engine.h"
#include "testing/desktop_view_host.h"
#include "testing/http_test_server.h"
#include "web_message_names.h"

namespace quillet::platform {
namespace {

class WebExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::startToolkit()) << "no display";
    WebEngineConfig config;
    config.dataFolder = folder.path() / "data";
    config.cacheFolder = folder.path() / "cache";
    config.handlers = {{"quillet", 2 * 1024 * 1024}, {"quilletPrint", 1024, "not_allowed"}};
    config.trustedOrigins = {app.url("")};
    engine = createWebEngine(std::move(config));
    view = engine->createView();
    window = std::make_unique<testing::OffscreenViewHost>(*view);
    view->setMessageReceiver("quillet", [this](PageMessage m, PageAnswer answer) {
      received.push_back(std::move(m));
      held.push_back(std::move(answer));
    });
  }

  void serve(testing::HttpTestServer& at, const std::string& path, const std::string& html) {
    testing::HttpScript script;
    script.headers = {{"Content-Type", "text/html"}};
    script.body = "<!doctype html><body style='margin:0'>" + html;
    at.script(path, script);
  }
  std::string titled() {
    testing::spinUntil([&] { return view->title().rfind("done:", 0) == 0; });
    return view->title();
  }

  testing::EngineFolder folder{"quillet-extension"};
  testing::HttpTestServer app{"127.0.0.1"};
  testing::HttpTestServer foreign{"127.0.0.2"};
  std::unique_ptr<WebEngine> engine;
  std::unique_ptr<WebView> view;
  std::unique_ptr<testing::OffscreenViewHost> window;
  std::vector<PageMessage> received;
  std::deque<PageAnswer> held;
};

// Another site's frame posts megabytes: each post resolves with null (a print post is
// rejected with the handler's refusal) and none reaches the application; the page's own post
// still does.
TEST_F(WebExtensionTest, RegressionPostsOfAnotherSitesFrameNeverLeaveTheWebProcess) {
  serve(foreign, "/frame.html", R"(<script>
    const body = "x".repeat(1024 * 1024);
    const h = window.webkit.messageHandlers;
    Promise.all(Array.from({length: 50}, () => h.quillet.postMessage(body)))
      .then(async (answers) => parent.postMessage(answers.filter((a) => a !== null).length + ":" +
                                                  await h.quilletPrint.postMessage({frame: "sub"}).catch((e) => e.message), "*"));
  </script>)");
  serve(app, "/", "<iframe src='" + foreign.url("/frame.html") + R"('></iframe><script>
    onmessage = async (e) => {
      const own = await window.webkit.messageHandlers.quillet.postMessage("own");
      document.title = "done:" + e.data + ":" + own;
    };
  </script>)");
  view->loadUrl(app.url("/"));
  ASSERT_TRUE(testing::spinUntil([&] { return !received.empty(); }));
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].body, "own");
  EXPECT_EQ(received[0].origin, app.url(""));
  held.front()(R"("mine")");
  EXPECT_EQ(titled(), "done:0:not_allowed:mine");
  EXPECT_EQ(received.size(), 1u);
}

// A frame's posts wait in the web process while the application has the most it takes from
// one frame unanswered; each goes on, in order, as earlier ones are answered.
TEST_F(WebExtensionTest, RegressionPostsInFlightAreBoundedPerFrame) {
  constexpr size_t kPosts = kMaxPostsInFlight * 2 + 5;
  serve(app, "/", R"(<script>
    const post = (i) => window.webkit.messageHandlers.quillet.postMessage({i});
    Promise.all(Array.from({length: )" + std::to_string(kPosts) + R"(}, (_, i) => post(i)))
      .then((answers) => { document.title = "done:" + JSON.stringify(answers); });
  </script>)");
  view->loadUrl(app.url("/"));
  ASSERT_TRUE(testing::spinUntil([&] { return received.size() >= kMaxPostsInFlight; }));
  testing::spinUntil([] { return false; }, std::chrono::milliseconds(300));  // more would come now
  EXPECT_EQ(received.size(), kMaxPostsInFlight);
  size_t answered = 0;
  while (answered < kPosts) {
    ASSERT_TRUE(testing::spinUntil([&] { return received.size() > answered; }));
    EXPECT_LE(received.size() - answered, kMaxPostsInFlight);
    for (; answered < received.size(); ++answered) {
      held.front()(std::to_string(answered));
      held.pop_front();
    }
  }
  std::string expected = "done:[";
  for (size_t i = 0; i < kPosts; ++i) {
    expected += (i ? "," : "") + std::to_string(i);
    EXPECT_EQ(received[i].body, "{\"i\":" + std::to_string(i) + "}");
  }
  EXPECT_EQ(titled(), expected + "]");
}

// The microphone: refused in the web process to every frame but the trusted main frame, even
// to a frame that the page delegated the microphone to; the guard cannot be replaced.
TEST_F(WebExtensionTest, RegressionOnlyTheTrustedMainFrameMayAskForTheMicrophone) {
  int asked = 0;
  WebViewEvents events;
  events.mediaPermission = [&](const MediaRequest&, std::function<void(bool)> answer) {
    ++asked;
    answer(false);
  };
  view->setEvents(events);
  const std::string ask = R"(
    const ask = () => navigator.mediaDevices.getUserMedia({audio: true})
      .then(() => "granted", (e) => e.name + ": " + e.message);)";
  serve(foreign, "/frame.html", "<script>" + ask + "ask().then((r) => parent.postMessage(r, '*'));</script>");
  serve(app, "/", "<iframe allow='microphone' src='" + foreign.url("/frame.html") + "'></iframe><script>" + ask + R"(
    const answers = {};
    onmessage = async (e) => {
      answers.foreign = e.data;
      const inner = document.createElement("iframe");
      document.body.appendChild(inner);
      answers.sameSiteFrame = await inner.contentWindow.navigator.mediaDevices.getUserMedia({audio: true})
        .then(() => "granted", (e) => e.name + ": " + e.message);
      answers.fixed = !Object.getOwnPropertyDescriptor(MediaDevices.prototype, "getUserMedia").configurable;
      document.title = "done:" + JSON.stringify(answers);
      // Without a microphone the engine may never settle it: anything but a refusal here will do.
      answers.main = await Promise.race([ask(), new Promise((done) => setTimeout(() => done("waiting"), 1000))]);
      document.title = "done:" + JSON.stringify(answers);
    };
  </script>)");
  view->loadUrl(app.url("/"));
  ASSERT_TRUE(testing::spinUntil([&] { return view->title().find("\"main\"") != std::string::npos; })) << view->title();
  const std::string refused = "NotAllowedError: Only the application's own page may capture.";
  const std::string title = view->title();
  EXPECT_NE(title.find("\"foreign\":\"" + refused + "\""), std::string::npos) << title;
  EXPECT_NE(title.find("\"sameSiteFrame\":\"" + refused + "\""), std::string::npos) << title;
  EXPECT_NE(title.find("\"fixed\":true"), std::string::npos) << title;
  EXPECT_EQ(title.find("\"main\":\"" + refused + "\""), std::string::npos) << title;
  EXPECT_LE(asked, 1);  // the main frame's, when there is a microphone to ask for
}

// A file chooser names the frame the user last clicked in: the page's own main frame, or the
// other site's frame beside it.
TEST_F(WebExtensionTest, AFileChooserNamesTheFrameTheUserActedIn) {
  std::vector<std::optional<FrameOrigin>> choosers;
  WebViewEvents events;
  events.chooseFiles = [&](const FileChooserRequest& request, auto answer) {
    choosers.push_back(request.actedIn);
    answer(std::nullopt);
  };
  view->setEvents(events);
  const std::string input = "<input type='file' style='position:fixed;left:0;top:0;width:100%;height:100%'>";
  serve(foreign, "/frame.html", input + "<script>parent.postMessage('ready', '*');</script>");
  serve(app, "/", "<div style='position:fixed;left:0;top:0;width:50%;height:100%'>" + input +
                      "</div><iframe src='" + foreign.url("/frame.html") +
                      "' style='position:fixed;left:50%;top:0;width:50%;height:100%;border:0'></iframe>"
                      "<script>onmessage = () => { document.title = 'done:ready'; };</script>");
  view->loadUrl(app.url("/"));
  ASSERT_EQ(titled(), "done:ready");
  testing::clickView(*view, 100, 100);
  ASSERT_TRUE(testing::spinUntil([&] { return choosers.size() == 1; }));
  testing::clickView(*view, 600, 100);
  ASSERT_TRUE(testing::spinUntil([&] { return choosers.size() == 2; }));
  EXPECT_EQ(choosers[0], (FrameOrigin{true, app.url("")}));
  EXPECT_EQ(choosers[1], (FrameOrigin{false, foreign.url("")}));
}

// An about: page never replaces a trusted page in the main frame, whoever starts it and however
// often; a view's first empty document still loads, and once the page moves on to another
// page of its own, that page's frames show written pages again.
TEST_F(WebExtensionTest, RegressionAboutPagesNeverReplaceATrustedPage) {
  std::vector<std::string> commits;
  WebViewEvents events;
  events.loadCommitted = [&](const std::string& url) { commits.push_back(url); };
  view->setEvents(events);
  view->loadUrl("about:blank");
  ASSERT_TRUE(testing::spinUntil([&] { return !commits.empty(); }));

  serve(foreign, "/frame.html", R"(<script>
    document.onclick = () => { top.location.href = "about:blank"; parent.postMessage("tried", "*"); };
    parent.postMessage("ready", "*");
  </script>)");
  serve(app, "/", "<iframe src='" + foreign.url("/frame.html") +
                      "' style='position:fixed;left:0;top:0;width:100%;height:100%;border:0'></iframe><script>"
                      "let tries = 0; onmessage = (e) => { document.title = 'done:' + e.data + tries++; };</script>");
  serve(app, "/next",
        R"(<iframe srcdoc="<p>next</p>" onload="document.title = 'done:' + this.contentDocument.body.innerHTML">
        </iframe>)");
  auto settled = [&](const std::string& title) {
    testing::spinUntil([] { return false; }, std::chrono::milliseconds(500));  // a new page would commit now
    return view->title() == title;
  };
  view->loadUrl(app.url("/"));
  ASSERT_EQ(titled(), "done:ready0");
  for (const char* title : {"done:tried1", "done:tried2"}) {
    testing::clickView(*view, 40, 40);
    EXPECT_TRUE(testing::spinUntil([&] { return view->title() == title; })) << view->title();
    EXPECT_TRUE(settled(title)) << view->title();
  }
  // The page's own move to an about: page: nobody says who started it either.
  view->callAsyncFunction("location.href = 'about:srcdoc'; document.title = 'done:own';", {}, nullptr);
  EXPECT_TRUE(settled("done:own")) << view->title();
  view->callAsyncFunction("location.href = '/next';", {}, nullptr);
  EXPECT_TRUE(testing::spinUntil([&] { return view->title() == "done:<p>next</p>"; })) << view->title();
  EXPECT_EQ(commits, (std::vector<std::string>{"about:blank", app.url("/"), app.url("/next")}));
}

}  // namespace
}  // namespace quillet::platform
