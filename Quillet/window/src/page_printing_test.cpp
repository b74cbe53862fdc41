/*
 * Checks the decision about a print request and the handler that carries it out, without a real
 * web view. decidePrint is tested with hand-made messages for its order of checks, its limits and
 * its choice between whole view and markup. PrintHandler is then run against a FakePrinter that
 * holds its jobs open, which shows when a request is answered, that it is answered once, and when
 * the printer is not reached at all.
 */
#include "quillet/window/page_printing.h"

#include <gtest/gtest.h>

#include <vector>

#include "testing/fake_web_view.h"

namespace quillet {
namespace {

using platform::PageMessage;

const OriginRules kRules(*WebOrigin::from_string("https://notes.example.com"), false);

// The defaults describe a sub frame of the application's own origin, so a test spells out just
// what differs from an acceptable sender.
PageMessage message(std::string body, bool mainFrame = false, std::string origin = "https://notes.example.com") {
  PageMessage m;
  m.handler = "quilletPrint";
  m.isMainFrame = mainFrame;
  m.origin = std::move(origin);
  m.body = std::move(body);
  return m;
}

// Gives the code of a refusal, or "printed" for either kind of print, so that a table of cases can
// compare plain texts.
std::string refusal(const PrintDecision& d) {
  auto* r = std::get_if<PrintRefusal>(&d);
  return r ? std::string(errorCode(*r)) : "printed";
}

TEST(PagePrintingTest, RequestsThatAreRefused) {
  struct Case {
    const char* name;
    PageMessage message;
    bool inWindow;
    const char* answer;
  };
  // The body would be accepted as an object; the flag alone gets it refused.
  PageMessage text = message(R"({"frame":"main"})", true);
  text.bodyIsText = true;
  // The body is empty, as if it had been dropped in transport. The size flag is looked at before
  // parsing, otherwise this would come out as not_allowed.
  PageMessage large = message("", true);
  large.tooLarge = true;
  // An origin has to match in scheme, host and port, so port 8443 or plain http on the right host
  // fails. Markup that is missing or not a string is reported as too_large, the same code as for
  // markup over the limit.
  const std::vector<Case> cases = {
      {"another origin", message(R"({"frame":"main"})", true, "https://evil.example.com"), true, "not_allowed"},
      {"another port", message(R"({"frame":"main"})", true, "https://notes.example.com:8443"), true, "not_allowed"},
      {"plain http of the host", message(R"({"frame":"main"})", true, "http://notes.example.com"), true, "not_allowed"},
      {"a frame that cannot be named", message(R"({"frame":"main"})", false, "null"), true, "not_allowed"},
      {"no origin at all", message(R"({"frame":"main"})", true, ""), true, "not_allowed"},
      {"view in no window", message(R"({"frame":"main"})", true), false, "not_allowed"},
      {"body posted as text", text, true, "not_allowed"},
      {"body an array", message("[1,2]"), true, "not_allowed"},
      {"body a number", message("42"), true, "not_allowed"},
      {"body over the transport", large, true, "too_large"},
      {"sub frame without html", message(R"({"frame":"sub"})"), true, "too_large"},
      {"html a number", message(R"({"frame":"sub","html":42})"), true, "too_large"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(decidePrint(c.message, kRules, c.inWindow)), c.answer) << c.name;
}

TEST(PagePrintingTest, MainFrameOrAFrameAskingForMainPrintsTheWholeView) {
  // The main frame needs no fields in its request: an empty object is enough.
  EXPECT_TRUE(std::holds_alternative<PrintWholeView>(decidePrint(message("{}", true), kRules, true)));
  // A sub frame that asks for "main" gets the whole view, and the html it sent along is ignored.
  EXPECT_TRUE(std::holds_alternative<PrintWholeView>(
      decidePrint(message(R"({"frame":"main","html":"<p>x</p>"})"), kRules, true)));
}

TEST(PagePrintingTest, HtmlUpToFortyMillionBytesPrintsAndOneMoreIsTooLarge) {
  // The letter a needs no JSON escape, so the decoded markup has exactly as many bytes as are put
  // in here and the limit is hit to the byte.
  const std::string html(kMaxPrintHtmlBytes, 'a');
  auto d = decidePrint(message(R"({"frame":"sub","html":")" + html + "\"}"), kRules, true);
  ASSERT_TRUE(std::holds_alternative<PrintMarkup>(d));
  EXPECT_EQ(std::get<PrintMarkup>(d).html.size(), kMaxPrintHtmlBytes);
  EXPECT_EQ(std::get<PrintMarkup>(d).title, std::nullopt);
  // The same text with one more letter crosses the limit, which is itself still allowed.
  EXPECT_EQ(refusal(decidePrint(message(R"({"frame":"sub","html":")" + html + "a\"}"), kRules, true)), "too_large");
}

TEST(PagePrintingTest, TitleIsCutAtTwoHundredCharactersWithoutSplittingOne) {
  std::string emoji;
  // Each of these characters takes four bytes in UTF-8, so a cut by bytes and a cut by characters
  // give different results.
  for (int i = 0; i < 10000; ++i) emoji += "\xF0\x9F\x98\x80";  // U+1F600
  auto d = decidePrint(message(R"({"frame":"sub","html":"<p>x</p>","title":")" + emoji + "\"}"), kRules, true);
  ASSERT_TRUE(std::holds_alternative<PrintMarkup>(d));
  // 200 characters of 4 bytes make 800 bytes; a limit of 200 bytes would have kept just 50 of
  // them.
  EXPECT_EQ(std::get<PrintMarkup>(d).title, emoji.substr(0, 200 * 4));
  // A title that is not a string is dropped, and the markup prints without one.
  auto numeric = decidePrint(message(R"({"frame":"sub","html":"<p>x</p>","title":7})"), kRules, true);
  EXPECT_EQ(std::get<PrintMarkup>(numeric).title, std::nullopt);
}

// A printer that records jobs and ends them when the test says.
struct FakePrinter : platform::PagePrinter {
  bool inWindow = true;
  bool busy = false;
  bool isBusy(platform::WebView&) override { return busy; }
  // Holds the end of each job until the test calls it, so requests can be left pending together.
  std::vector<std::function<void()>> jobs;
  std::vector<std::string> kinds;
  bool canPrint(platform::WebView&) override { return inWindow; }
  void printView(platform::WebView&, std::function<void()> done) override {
    kinds.push_back("view");
    jobs.push_back(std::move(done));
  }
  void printHtml(platform::WebView&, const std::string& html, const std::string& base,
                 const std::optional<std::string>&, std::function<void()> done) override {
    // Joins markup and base URL into one text, so a single comparison checks both.
    kinds.push_back(html + "@" + base);
    jobs.push_back(std::move(done));
  }
};

TEST(PagePrintingTest, HandlerAnswersEveryRequestOnceWhenItsJobEnds) {
  FakePrinter printer;
  PrintHandler handler(printer, kRules, "https://notes.example.com/");
  std::vector<std::optional<std::string>> answers;
  platform::testing::FakeWebView fake;
  platform::WebView* view = &fake;
  // Makes a fresh answer per request. Both outcomes land in one list, with rejections marked by a
  // prefix, so the list also shows the order of answers.
  auto answer = [&answers] {
    return platform::PageAnswer([&answers](std::optional<std::string> json) { answers.push_back(json); },
                                [&answers](std::string error) { answers.push_back("rejected " + error); });
  };
  // None of these jobs has ended when the next request comes in, so 50 answers are open at once.
  for (int i = 0; i < 50; ++i) {
    handler.handle(*view, message(R"({"frame":"sub","html":"<p>)" + std::to_string(i) + R"(</p>"})"), answer());
  }
  // A refusal starts no job and is answered on the spot, which makes it the first answer although
  // 50 requests came before it.
  handler.handle(*view, message("{}", true, "https://evil.example.com"), answer());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], "rejected not_allowed");
  ASSERT_EQ(printer.jobs.size(), 50u);
  EXPECT_EQ(printer.kinds[3], "<p>3</p>@https://notes.example.com/");
  for (auto& job : printer.jobs) {
    job();
    // The first call empties the answer that all copies of the reply share; the second finds it
    // empty and returns.
    job();  // a second end is not a second answer
  }
  ASSERT_EQ(answers.size(), 51u);
  // Starts at 1 because entry 0 is the refusal.
  for (size_t i = 1; i < answers.size(); ++i) EXPECT_EQ(answers[i], "true");
}

TEST(PagePrintingTest, RefusalsRejectThePromiseWithTheirCode) {
  PageMessage large = message("", true);
  large.tooLarge = true;
  struct Case {
    const char* name;
    PageMessage message;
    bool inWindow;
    const char* rejected;
  };
  const Case cases[] = {
      {"another origin", message(R"({"frame":"main"})", true, "https://evil.example.com"), true, "not_allowed"},
      {"no window", message(R"({"frame":"main"})", true), false, "not_allowed"},
      {"over the transport's cap", large, true, "too_large"},
      {"sub frame without markup", message(R"({"frame":"sub"})"), true, "too_large"},
      {"not an object", message("[1]"), true, "not_allowed"},
  };
  for (const auto& c : cases) {
    // A new printer for each case, so a job left by one cannot hide in the count of another.
    FakePrinter printer;
    printer.inWindow = c.inWindow;
    PrintHandler handler(printer, kRules, "https://notes.example.com/");
    platform::testing::FakeWebView fake;
    // Goes through the view's receiver as attach does, so the refusal is seen as the page's
    // promise would see it.
    fake.setMessageReceiver(kPrintHandlerName, [&](PageMessage m, platform::PageAnswer a) {
      handler.handle(fake, std::move(m), std::move(a));
    });
    auto answer = fake.post(c.message);
    // Refusals need no job to end, so the answer is there as soon as post returns.
    ASSERT_TRUE(answer->answered) << c.name;
    EXPECT_EQ(answer->rejected, std::optional<std::string>(c.rejected)) << c.name;
    // A rejected promise must not carry a result as well.
    EXPECT_EQ(answer->json, std::nullopt) << c.name;
    EXPECT_TRUE(printer.jobs.empty()) << c.name;
  }
}

TEST(PagePrintingTest, ABusyWindowAnswersTrueBeforeTheBodyIsRead) {
  FakePrinter printer;
  // Stands for a window that is already printing or showing a dialog.
  printer.busy = true;
  PrintHandler handler(printer, kRules, "https://notes.example.com/");
  platform::testing::FakeWebView fake;
  fake.setMessageReceiver(kPrintHandlerName, [&](PageMessage m, platform::PageAnswer a) {
    handler.handle(fake, std::move(m), std::move(a));
  });
  // A body that reading would refuse: answered true, so it was never read.
  auto unread = fake.post(message("not json"));
  EXPECT_EQ(unread->json, std::optional<std::string>("true"));
  // The sender is still checked first.
  auto foreign = fake.post(message("not json", false, "https://evil.example.com"));
  EXPECT_EQ(foreign->rejected, std::optional<std::string>("not_allowed"));
  // Neither the busy answer nor the refusal handed a job to the printer.
  EXPECT_TRUE(printer.jobs.empty());
}

}  // namespace
}  // namespace quillet
