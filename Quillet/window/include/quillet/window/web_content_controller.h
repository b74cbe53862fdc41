// The content of every main window: its web view, offline view and model download bar. Loads
// the web application, applies the navigation policy, keeps the page invisible until it is
// ready, shows the offline view when the application cannot be loaded, and answers the page's
// requests for new windows, dialogs, files, the microphone and downloads.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/navigation_policy.h"
#include "quillet/platform/alerts.h"
#include "quillet/platform/desktop.h"
#include "quillet/platform/web_engine.h"
#include "quillet/url.h"
#include "quillet/web_origin.h"
#include "quillet/window/offline_view_model.h"
#include "quillet/window/quillet_web_view.h"

namespace quillet {

// How a failed load is treated.
enum class LoadFailureKind {
  cancelled,  // cancelled, or interrupted by a policy decision (a download): nothing to show
  network,    // the server could not be reached or the connection broke
  other,      // anything else (a page that cannot be shown, ...)
};
LoadFailureKind classifyLoadFailure(const platform::LoadFailure& failure);
// The log line of a failed load: what went wrong in words where the error is a common one,
// with the engine's error domain and code.
std::string loadFailureLogLine(const platform::LoadFailure& failure);

// The name a save dialog offers for a download's suggested name: its last path component,
// "download" when that is empty, "." or "..".
std::string safeDownloadName(std::string_view suggested);

struct WebContentServices {
  platform::MainLoop& main;
  platform::NetworkMonitor& network;
  platform::UriOpener& opener;
  platform::Alerts& alerts;
  platform::Dialogs& dialogs;
  platform::DesktopSettings& desktop;
  std::function<void(std::string_view)> log;  // the application's log when empty
};

class WebContentController {
 public:
  static constexpr platform::Duration kLoadTimeout = std::chrono::seconds(60);
  static constexpr platform::Duration kRevealConnected = std::chrono::milliseconds(3000);
  static constexpr platform::Duration kRevealUnconnected = std::chrono::milliseconds(600);
  static constexpr double kRevealSeconds = 0.18;
  // A page whose content process ends this often within this time gets the offline view.
  static constexpr int kProcessEndLimit = 3;
  static constexpr platform::Duration kProcessEndWindow = std::chrono::seconds(30);

  WebContentController(platform::WebEngine& engine, WebContentServices services, BridgeHostOptions bridge,
                       const WebViewLook& look, Url initial_url);
  ~WebContentController();
  WebContentController(const WebContentController&) = delete;
  WebContentController& operator=(const WebContentController&) = delete;

  // Hands the bar the current model download progress and loads the initial address.
  void start(std::optional<double> model_progress);

  QuilletWebView& webView() { return *view_; }
  BridgeHost& bridge() { return view_->bridge(); }
  OfflineViewModel& offlineView() { return offline_; }
  ModelDownloadBarModel& modelBar() { return bar_; }
  const Url& initialUrl() const { return initialUrl_; }

  // The window whose dialogs attach to it (a GtkWindow*); null: none.
  void setParentWindow(void* window) { parent_ = window; }

  // Fades the page in (the fallback timer, or the page's "ready").
  void reveal();
  bool revealed() const { return revealed_; }

  // The offline logic.
  void showOffline(OfflineReason reason, std::optional<std::string> failed_url);
  void retry();
  bool watchingNetwork() const { return watching_; }
  const std::optional<std::string>& lastFailedUrl() const { return lastFailedUrl_; }
  // The address of the last committed main-frame load.
  const std::optional<std::string>& committedUrl() const { return committedUrl_; }

  // Told when the page is revealed and when the offline view comes up.
  std::function<void()> onReveal;
  // Told the address of every committed navigation of the web application's own origin.
  std::function<void(const Url&)> onUrlChange;

 private:
  platform::NavigationAnswer decideNavigation(const platform::NavigationAction& action);
  platform::NavigationAnswer decideResponse(const platform::NavigationResponse& response);
  // What the policy is told of who started a navigation.
  NavigationStart navigationStart() const;
  platform::NavigationAnswer apply(NavigationDecision decision, const Url& url);
  void openNewWindow(const platform::NavigationAction& action);
  void loadStarted();
  void loadCommitted(const std::string& url);
  void loadFinished();
  void loadFailed(const platform::LoadFailure& failure, bool before_commit);
  void loadTimedOut();
  // A main-frame load that failed or timed out before its commit, when the policy sends its
  // address to the browser (another site): opens it there and answers true.
  bool handToBrowser(const std::string& address);
  void processEnded();
  void mediaPermission(const platform::MediaRequest& request, std::function<void(bool)> answer);
  void scriptDialog(const platform::ScriptDialog& dialog, std::function<void(platform::ScriptDialogAnswer)> answer);
  void chooseFiles(const platform::FileChooserRequest& request,
                    std::function<void(std::optional<std::vector<std::string>>)> answer);
  void downloadDestination(uint64_t id, const std::string& suggested,
                            std::function<void(std::optional<std::string>)> answer);
  void downloadFailed(uint64_t id, const std::string& message);
  void stopWatchingNetwork();
  OfflineReason reasonNow() const;
  // The committed main-frame document belongs to the web application.
  bool appPageCommitted() const;
  void log(std::string_view line) const;

  WebContentServices s_;
  Url initialUrl_;
  OriginRules rules_;
  std::unique_ptr<QuilletWebView> view_;
  OfflineViewModel offline_;
  ModelDownloadBarModel bar_;
  void* parent_ = nullptr;
  bool revealed_ = false;
  platform::TimerHandle revealTimer_;
  platform::TimerHandle loadTimer_;
  bool loadFailed_ = false;  // the current load failed or timed out: its finish hides nothing
  bool watching_ = false;
  std::optional<std::string> lastFailedUrl_;
  std::optional<std::string> committedUrl_;
  std::deque<platform::Duration> processEnds_;
  std::map<uint64_t, std::string> downloadDestinations_;
  std::shared_ptr<WebContentController*> self_;  // cleared on destruction; late answers test it
};

}  // namespace quillet
