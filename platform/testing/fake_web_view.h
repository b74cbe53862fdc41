// A web view for tests: the test posts page messages (and reads the answers), and sees and
// completes the script calls that native code makes into the page.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillet/platform/web_view.h"

namespace quillet::platform::testing {

class FakeWebView final : public WebView {
 public:
  // One script call into the page, waiting for the test to finish it.
  struct ScriptCall {
    std::string body;
    std::vector<ScriptArgument> arguments;
    std::function<void(ScriptOutcome)> done;
    // The JSON text of the argument `name`; empty when there is none.
    std::string argument(const std::string& name) const;
  };

  // What a post answered: not yet, null (none), JSON text, or a refusal's text.
  struct Answer {
    bool answered = false;
    std::optional<std::string> json;
    std::optional<std::string> rejected;
    int calls = 0;
  };

  // Posts `message` as the page would; the answer lands in the returned record whenever the
  // receiver answers. Without a receiver for the handler the answer is null at once.
  std::shared_ptr<Answer> post(PageMessage message);
  // A main-frame post of JSON text from `origin` to "quillet".
  std::shared_ptr<Answer> postText(const std::string& origin, const std::string& text, bool isMainFrame = true);

  std::deque<ScriptCall>& scriptCalls() { return scriptCalls_; }
  // Finishes the oldest script call with `outcome`; false when none waits.
  bool finishScript(ScriptOutcome outcome);

  const WebViewEvents& events() const { return events_; }
  std::vector<std::string> loads;
  int reloads = 0;
  std::string url;
  std::string pageTitle;
  double zoomLevel = 1.0;
  std::optional<ButtonPress> press;
  std::optional<std::vector<double>> background;

  void setMessageReceiver(std::string_view handler, PageMessageReceiver receiver) override;
  void setEvents(WebViewEvents events) override { events_ = std::move(events); }
  void callAsyncFunction(std::string_view body, const std::vector<ScriptArgument>& arguments,
                         std::function<void(ScriptOutcome)> done) override;
  void loadUrl(const std::string& u) override { loads.push_back(u); }
  void reload() override { ++reloads; }
  std::string currentUrl() const override { return url; }
  std::string title() const override { return pageTitle; }
  double zoom() const override { return zoomLevel; }
  void setZoom(double zoom) override { zoomLevel = zoom; }
  void setBackgroundColor(double r, double g, double b, double a) override { background = {r, g, b, a}; }
  std::optional<ButtonPress> lastButtonPress() const override { return press; }
  void* nativeWidget() override { return nullptr; }
  void stopLoading() override { ++stops; }
  void setOpacity(double o, double seconds) override {
    opacity = o;
    fadeSeconds = seconds;
  }
  int stops = 0;
  double opacity = 1;
  double fadeSeconds = 0;

 private:
  std::map<std::string, PageMessageReceiver, std::less<>> receivers_;
  std::deque<ScriptCall> scriptCalls_;
  WebViewEvents events_;
};

}  // namespace quillet::platform::testing
