// The WebKitGTK web view behind WebView.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillet/platform/web_view.h"

typedef struct _WebKitWebView WebKitWebView;

namespace quillet::platform {

class WebKitView final : public WebView {
 public:
  // Takes a floating or new reference to `view`.
  WebKitView(WebKitWebView* view, const std::vector<MessageHandlerSpec>& handlers);
  ~WebKitView() override;
  WebKitView(const WebKitView&) = delete;
  WebKitView& operator=(const WebKitView&) = delete;

  void setMessageReceiver(std::string_view handler, PageMessageReceiver receiver) override;
  void setEvents(WebViewEvents events) override;
  void callAsyncFunction(std::string_view body, const std::vector<ScriptArgument>& arguments,
                         std::function<void(ScriptOutcome)> done) override;
  void loadUrl(const std::string& url) override;
  void reload() override;
  std::string currentUrl() const override;
  std::string title() const override;
  double zoom() const override;
  void setZoom(double zoom) override;
  void executeEditingCommand(std::string_view command) override;
  void setBackgroundColor(double red, double green, double blue, double alpha) override;
  std::optional<ButtonPress> lastButtonPress() const override;
  void* nativeWidget() override;
  void stopLoading() override;
  void setOpacity(double opacity, double seconds) override;
  void snapshot(std::function<void(void* cairoSurface)> done) override;

 private:
  struct Signals;
  struct Requests;  // webkit_view_requests.cpp
  void connectRequests();
  void disconnectRequests();

  WebKitWebView* view_;
  std::map<std::string, size_t, std::less<>> caps_;
  std::map<std::string, PageMessageReceiver, std::less<>> receivers_;
  WebViewEvents events_;
  std::optional<ButtonPress> lastPress_;
  std::optional<FrameOrigin> actedIn_;  // the frame the user last clicked or typed in
  // The navigation allowed last was allowed in subframes only: should the main frame's page
  // ask whether it may go (the web process asks for every navigation of the main frame of a
  // trusted page), it stays.
  bool keepMainFrame_ = false;
  bool committed_ = false;
  bool failed_ = false;
  std::shared_ptr<bool> alive_;
};

}  // namespace quillet::platform
