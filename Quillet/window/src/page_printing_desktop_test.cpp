// Printing over a real WebKitGTK view: pages from loopback servers call window.print(),
// GTK's file printer writes the PDF (in place of the dialog) and pdftotext reads it back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quillet/platform/webkit_engine.h"
#include "quillet/platform/webkit_printer.h"
#include "quillet/window/page_printing.h"
#include "quillet/window/quillet_web_view.h"
#include "testing/desktop_view_host.h"
#include "testing/file_printer.h"
#include "testing/http_test_server.h"

namespace quillet {
namespace {

namespace pt = platform::testing;

// Frames report to the test through the bridge's handler as plain text.
constexpr char kReport[] = "const q = (m) => window.webkit.messageHandlers.quillet.postMessage(m);";

// The engine and its folder are shared by the suite, while each test gets its own servers, view,
// printer and PDF. The constructor loads a main page holding one frame of the same origin and one
// of another, and returns once both have loaded. Tests then trigger a print by script and follow
// it through the texts that the pages post back.
class PagePrintingDesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("GTK_PRINT_BACKENDS", "file", 1);  // no print server is asked
    ASSERT_TRUE(pt::startToolkit()) << "no display";
    folder_ = new pt::EngineFolder("quillet-print");
    platform::WebEngineConfig config;
    config.dataFolder = *folder_ / "data";
    config.cacheFolder = *folder_ / "cache";
    // Both handlers are part of the engine's configuration: the bridge's carries the test reports,
    // the other one the print requests.
    config.handlers = {bridgeHandler(), printHandler()};
    // This script replaces window.print in the pages, so a plain call to it ends up in
    // PrintHandler.
    config.userScripts = {printUserScript()};
    // Released into a raw static pointer that TearDownTestSuite deletes.
    engine_ = platform::createWebEngine(std::move(config)).release();
  }

  // The engine goes first, because its data and cache lie inside the folder.
  static void TearDownTestSuite() {
    delete engine_;
    delete folder_;
  }

  // The initializers read app and pdf, so those members have to be declared before printer and
  // handler. The app server's address serves both as the one origin allowed to print and as the
  // base URL of printed markup.
  PagePrintingDesktopTest()
      : view(engine_->createView()),
        host(*view),
        printer(platform::createWebKitPrinter(pt::printToFile(pdf))),
        handler(*printer, OriginRules(*WebOrigin::from_string(app.url("")), false), app.url("/")) {
    handler.attach(*view);
    view->setMessageReceiver("quillet", [this](platform::PageMessage m, platform::PageAnswer answer) {
      reports.push_back(m.body);
      answer(std::nullopt);
    });
    // The frame's markup is printed with the base URL "/", while the frame itself lives at
    // /frame.html. The path check therefore adds SCRIPT RAN just in the printed copy, and just if
    // scripts run there.
    serve(app, "/frame.html", std::string("<!doctype html><title>Own frame</title><p>OWN FRAME TEXT</p><script>") +
                                  kReport + R"(
      if (location.pathname === "/") document.body.append("SCRIPT RAN");
      addEventListener("afterprint", () => q("own:afterprint"));
      addEventListener("message", () => window.print());
    </script>)");
    // Posts to the print handler directly first, since window.print() hides the rejection from its
    // caller. The outcome is reported before window.print() is called, so a test that has seen
    // afterprint has the rejection too.
    serve(foreign, "/frame.html", std::string("<!doctype html><p>FOREIGN TEXT</p><script>") + kReport + R"(
      addEventListener("afterprint", () => q("foreign:afterprint"));
      addEventListener("message", async () => {
        try {
          const answer = await window.webkit.messageHandlers.quilletPrint.postMessage({frame: "main"});
          q("foreign:resolved:" + JSON.stringify(answer));
        } catch (error) {
          q("foreign:rejected:" + (error instanceof Error) + ":" + error.message);
        }
        window.print();
      });
    </script>)");
    // Reports ready after the second frame has loaded; a message posted to a frame earlier could
    // arrive before its listener exists.
    serve(app, "/main.html", std::string("<!doctype html><p>MAIN PAGE TEXT</p><script>") + kReport + R"(
      addEventListener("beforeprint", () => q("main:beforeprint"));
      addEventListener("afterprint", () => q("main:afterprint"));
    </script><iframe id="own" src="/frame.html"></iframe><iframe id="foreign" src=")" +
                                   foreign.url("/frame.html") + R"("></iframe>
    <script>let loaded = 0; for (const f of document.querySelectorAll("iframe"))
      f.addEventListener("load", () => { if (++loaded === 2) q("ready"); });</script>)");
    view->loadUrl(app.url("/main.html"));
    // An EXPECT, because fatal assertions cannot be used in a constructor.
    EXPECT_TRUE(waitFor("ready"));
  }

  // A test that printed nothing has no file, and remove accepts that.
  ~PagePrintingDesktopTest() override { std::filesystem::remove(pdf); }

  static void serve(pt::HttpTestServer& server, const std::string& path, const std::string& html) {
    pt::HttpScript script;
    script.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    script.body = html;
    server.script(path, script);
  }

  bool seen(const std::string& report) const {
    for (const auto& r : reports) {
      if (r == report) return true;
    }
    return false;
  }
  bool waitFor(const std::string& report) {
    return pt::spinUntil([&] { return seen(report); });
  }
  // The PDF's text once the file printer has written it.
  std::string printed() {
    std::string text;
    // The file may be finished later than the page's afterprint, so this polls until text can be
    // read. If none appears, the empty text makes the caller's search fail.
    pt::spinUntil([&] { return !(text = pt::pdfText(pdf)).empty(); });
    return text;
  }
  // Drops the script's result; what it caused is seen through reports.
  void run(const std::string& script) { view->callAsyncFunction(script, {}, nullptr); }

  static inline platform::WebEngine* engine_ = nullptr;
  static inline pt::EngineFolder* folder_ = nullptr;

  pt::HttpTestServer app{"127.0.0.1"};
  pt::HttpTestServer foreign{"127.0.0.1"};  // another port: another origin
  // Named after the running test, so tests do not read each other's output. It needs folder_,
  // which SetUpTestSuite creates.
  std::filesystem::path pdf = *folder_ / (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".pdf");
  std::vector<std::string> reports;
  std::unique_ptr<platform::WebView> view;
  pt::OffscreenViewHost host;
  std::unique_ptr<platform::PagePrinter> printer;
  PrintHandler handler;
};

TEST_F(PagePrintingDesktopTest, MainFramePrintsTheWholePage) {
  ASSERT_FALSE(pt::filePrinterName().empty()) << "GTK offers no file printer";
  run("window.print();");
  ASSERT_TRUE(waitFor("main:afterprint"));
  EXPECT_TRUE(seen("main:beforeprint"));
  const std::string text = printed();
  EXPECT_NE(text.find("MAIN PAGE TEXT"), std::string::npos) << text;
}

TEST_F(PagePrintingDesktopTest, OwnFramePrintsOnlyItsMarkupWithoutRunningItsScripts) {
  run(R"(document.getElementById("own").contentWindow.postMessage("print", "*");)");
  ASSERT_TRUE(waitFor("own:afterprint"));
  // A frame's markup is printed from a hidden view, which has to be gone again once the job is
  // over.
  ASSERT_TRUE(pt::spinUntil([&] { return printer->hiddenViews() == 0; }));
  const std::string text = printed();
  EXPECT_NE(text.find("OWN FRAME TEXT"), std::string::npos) << text;
  // The frame's text alone must be in the PDF, not the page around it.
  EXPECT_EQ(text.find("MAIN PAGE TEXT"), std::string::npos) << text;
  EXPECT_EQ(text.find("SCRIPT RAN"), std::string::npos) << text;
}

TEST_F(PagePrintingDesktopTest, ForeignFrameIsRefusedWithNotAllowedAndStillSeesAfterprint) {
  run(R"(document.getElementById("foreign").contentWindow.postMessage("print", "*");)");
  ASSERT_TRUE(waitFor("foreign:afterprint"));
  // The "true" says that the page caught a real Error object; its message is the refusal's code.
  EXPECT_TRUE(seen("foreign:rejected:true:not_allowed"));
  EXPECT_FALSE(std::filesystem::exists(pdf));
  EXPECT_EQ(printer->hiddenViews(), 0u);
}

}  // namespace
}  // namespace quillet
