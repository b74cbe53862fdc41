#include "quillet/window/web_content_controller.h"

#include "quillet/audiokit/log.h"
#include "quillet/navigation_policy.h"
#include "quillet/platform/error_words.h"
#include "quillet/text.h"

namespace quillet {

namespace {

using platform::NavigationAnswer;

// Error domains as the engine names them (GLib quark texts).
constexpr std::string_view kNetworkDomain = "WebKitNetworkError";
constexpr std::string_view kPolicyDomain = "WebKitPolicyError";
constexpr std::string_view kIoDomain = "g-io-error-quark";
constexpr std::string_view kResolverDomain = "g-resolver-error-quark";
constexpr std::string_view kTlsDomain = "g-tls-error-quark";
constexpr std::string_view kServiceWorkerDomain = "WebKitServiceWorker";
constexpr int kNetworkCancelled = 302;
constexpr int kIoCancelled = 19;
constexpr int kInterruptedByPolicyChange = 102;

}  // namespace

LoadFailureKind classifyLoadFailure(const platform::LoadFailure& f) {
  if (f.cancelled || (f.domain == kNetworkDomain && f.code == kNetworkCancelled) ||
      (f.domain == kIoDomain && f.code == kIoCancelled) ||
      (f.domain == kPolicyDomain && f.code == kInterruptedByPolicyChange)) {
    return LoadFailureKind::cancelled;
  }
  if (f.domain == kNetworkDomain || f.domain == kIoDomain || f.domain == kResolverDomain || f.domain == kTlsDomain ||
      f.domain == kServiceWorkerDomain) {
    return LoadFailureKind::network;
  }
  return LoadFailureKind::other;
}

std::string loadFailureLogLine(const platform::LoadFailure& f) {
  const std::string code = f.domain + " " + std::to_string(f.code);
  const std::string words = platform::errorInWords(f.domain, f.code);
  return "Load failed: " + (words.empty() ? code : words + " (" + code + ")");
}

std::string safeDownloadName(std::string_view suggested) {
  const size_t slash = suggested.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? suggested : suggested.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return "download";
  return std::string(name);
}

WebContentController::WebContentController(platform::WebEngine& engine, WebContentServices services,
                                           BridgeHostOptions bridge, const WebViewLook& look, Url initial_url)
    : s_(std::move(services)),
      initialUrl_(std::move(initial_url)),
      rules_(bridge.originRules),
      view_(std::make_unique<QuilletWebView>(engine, s_.main, std::move(bridge), look)),
      bar_(s_.main),
      self_(std::make_shared<WebContentController*>(this)) {
  offline_.onRetry = [this] { retry(); };
  view_->view().setOpacity(0, 0);
  platform::WebViewEvents e;
  e.decideNavigation = [this](const platform::NavigationAction& a) { return decideNavigation(a); };
  e.decideResponse = [this](const platform::NavigationResponse& r) { return decideResponse(r); };
  e.loadStarted = [this] { loadStarted(); };
  e.loadCommitted = [this](const std::string& url) { loadCommitted(url); };
  e.loadFinished = [this] { loadFinished(); };
  e.loadFailed = [this](const platform::LoadFailure& f, bool before) { loadFailed(f, before); };
  e.webProcessEnded = [this] { processEnded(); };
  e.mediaPermission = [this](const platform::MediaRequest& r, std::function<void(bool)> a) {
    mediaPermission(r, std::move(a));
  };
  e.scriptDialog = [this](const platform::ScriptDialog& d, std::function<void(platform::ScriptDialogAnswer)> a) {
    scriptDialog(d, std::move(a));
  };
  e.chooseFiles = [this](const platform::FileChooserRequest& r,
                         std::function<void(std::optional<std::vector<std::string>>)> a) {
    chooseFiles(r, std::move(a));
  };
  e.downloadDestination = [this](uint64_t id, const std::string& name,
                                 std::function<void(std::optional<std::string>)> a) {
    downloadDestination(id, name, std::move(a));
  };
  e.downloadFinished = [this](uint64_t id) { downloadDestinations_.erase(id); };
  e.downloadFailed = [this](uint64_t id, const std::string& message) { downloadFailed(id, message); };
  view_->setEvents(std::move(e));
}

WebContentController::~WebContentController() {
  *self_ = nullptr;
  revealTimer_.cancel();
  loadTimer_.cancel();
  stopWatchingNetwork();
  view_->setEvents({});
}

void WebContentController::start(std::optional<double> model_progress) {
  if (model_progress) bar_.show(model_progress);
  view_->view().loadUrl(initialUrl_.text());
}

void WebContentController::log(std::string_view line) const {
  if (s_.log) {
    s_.log(line);
  } else {
    audiokit::log(line);
  }
}

// --- navigation policy -------------------------------------------------------------------

NavigationAnswer WebContentController::apply(NavigationDecision decision, const Url& url) {
  switch (decision) {
    case NavigationDecision::allow: return NavigationAnswer::allow;
    case NavigationDecision::open_externally:
      if (NavigationPolicy::is_safe_external(url)) s_.opener.open(url.text());
      return NavigationAnswer::cancel;
    case NavigationDecision::cancel: break;
  }
  return NavigationAnswer::cancel;
}

NavigationAnswer WebContentController::decideNavigation(const platform::NavigationAction& action) {
  if (action.isNewWindow) {
    openNewWindow(action);
    return NavigationAnswer::cancel;
  }
  auto url = Url::parse(action.url);
  if (!url) return NavigationAnswer::cancel;
  const WebOrigin& app = rules_.app_origin;
  const NavigationDecision sub = NavigationPolicy::decide(*url, false, app, navigationStart());
  if (!action.isMainFrame) return apply(sub, *url);
  // The engine may not know the frame of an action: what the main frame and a subframe would
  // both get is decided here. A document that only a subframe may show is allowed in subframes
  // only, which the view tells apart before the main frame's page stops anything (an about:
  // page has no response that could be refused). The rest is decided at the response, which
  // names its frame: so the main frame's request to another site reaches that site once before
  // the address goes to the browser.
  const NavigationDecision main = NavigationPolicy::decide(*url, true, app, navigationStart());
  if (main == sub) return apply(main, *url);
  if (main == NavigationDecision::cancel && sub == NavigationDecision::allow) return NavigationAnswer::allowInSubframes;
  return NavigationAnswer::allow;
}

NavigationStart WebContentController::navigationStart() const {
  // The engine never says which frame started a navigation.
  return NavigationStart{std::nullopt, appPageCommitted()};
}

NavigationAnswer WebContentController::decideResponse(const platform::NavigationResponse& response) {
  if (response.isMainFrame) {
    auto url = Url::parse(response.url);
    if (!url) return NavigationAnswer::cancel;
    // Here the request says who started it: a frame of another origin never moves the window
    // to a page of the application's origin, where its page would be reloaded or replaced.
    const NavigationStart start =
        NavigationPolicy::start_of_request(*url, response.fetchSite, response.referrer, appPageCommitted());
    const NavigationDecision main = NavigationPolicy::decide(*url, true, rules_.app_origin, start);
    if (main != NavigationDecision::allow) return apply(main, *url);
  }
  if (response.contentDisposition && to_lower(*response.contentDisposition).starts_with("attachment")) {
    return NavigationAnswer::download;
  }
  return response.canShowMimeType ? NavigationAnswer::allow : NavigationAnswer::download;
}

void WebContentController::openNewWindow(const platform::NavigationAction& action) {
  auto url = Url::parse(action.url);
  if (!url) return;
  const NavigationStart start = NavigationPolicy::start_of_new_window(action.referrer, appPageCommitted());
  switch (NavigationPolicy::decide_new_window(*url, rules_.app_origin, start)) {
    case NewWindowDecision::load_in_view: view_->view().loadUrl(url->text()); break;
    case NewWindowDecision::open_externally: s_.opener.open(url->text()); break;
    case NewWindowDecision::drop: break;
  }
}

// --- loading -----------------------------------------------------------------------------

void WebContentController::loadStarted() {
  // The page stays until a new document commits: a navigation that goes to the browser or
  // becomes a download leaves it running, connected and shown.
  loadFailed_ = false;
  loadTimer_.cancel();
  std::weak_ptr<WebContentController*> weak = self_;
  loadTimer_ = s_.main.postAfter(kLoadTimeout, [weak] {
    if (auto self = weak.lock(); self && *self) (*self)->loadTimedOut();
  });
}

void WebContentController::loadTimedOut() {
  const std::string url = view_->view().currentUrl();
  view_->view().stopLoading();
  if (handToBrowser(url)) return;
  loadFailed_ = true;
  log("Load timed out");
  showOffline(OfflineReason::no_answer, url.empty() ? std::nullopt : std::optional(url));
}

void WebContentController::loadCommitted(const std::string& address) {
  loadTimer_.cancel();
  // The document that spoke the bridge is gone; the new one must say "hello" again.
  bridge().disconnect();
  committedUrl_ = address;
  auto url = Url::parse(address);
  if (!url) return;
  auto origin = WebOrigin::from_url(*url);
  if (origin && *origin == rules_.app_origin && onUrlChange) onUrlChange(*url);
}

void WebContentController::loadFinished() {
  loadTimer_.cancel();
  if (loadFailed_) return;  // the offline view of this load's failure stays
  offline_.hide();
  stopWatchingNetwork();
  if (revealed_) return;
  revealTimer_.cancel();
  std::weak_ptr<WebContentController*> weak = self_;
  revealTimer_ = s_.main.postAfter(bridge().connected() ? kRevealConnected : kRevealUnconnected, [weak] {
    if (auto self = weak.lock(); self && *self) (*self)->reveal();
  });
}

void WebContentController::loadFailed(const platform::LoadFailure& failure, bool before_commit) {
  loadTimer_.cancel();
  const LoadFailureKind kind = classifyLoadFailure(failure);
  if (kind == LoadFailureKind::cancelled) return;
  // Another site that could not be reached from here is the browser's business; the app
  // page it would have replaced is still there.
  if (before_commit && handToBrowser(failure.failingUrl)) return;
  if (before_commit) {
    loadFailed_ = true;
    log(loadFailureLogLine(failure));
    auto failing = failure.failingUrl.empty() ? std::nullopt : std::optional(failure.failingUrl);
    showOffline(reasonNow(), failing);
  } else if (kind == LoadFailureKind::network) {
    loadFailed_ = true;
    showOffline(reasonNow(), committedUrl_);
  }
}

bool WebContentController::handToBrowser(const std::string& address) {
  auto url = Url::parse(address);
  if (!url ||
      NavigationPolicy::decide(*url, true, rules_.app_origin, navigationStart()) != NavigationDecision::open_externally) {
    return false;
  }
  apply(NavigationDecision::open_externally, *url);
  return true;
}

OfflineReason WebContentController::reasonNow() const {
  return s_.network.networkAvailable() ? OfflineReason::no_answer : OfflineReason::not_connected;
}

void WebContentController::processEnded() {
  const platform::Duration now = s_.main.clock().uptime();
  processEnds_.push_back(now);
  while (!processEnds_.empty() && now - processEnds_.front() > kProcessEndWindow) processEnds_.pop_front();
  bridge().disconnect();
  if (static_cast<int>(processEnds_.size()) >= kProcessEndLimit) {
    log("Web content process ended " + std::to_string(kProcessEndLimit) + " times; showing the offline view");
    processEnds_.clear();
    loadFailed_ = true;
    showOffline(OfflineReason::no_answer, committedUrl_);
    return;
  }
  log("Web content process ended; reloading");
  view_->view().reload();
}

void WebContentController::reveal() {
  revealTimer_.cancel();
  if (revealed_) return;
  revealed_ = true;
  view_->view().setOpacity(1, s_.desktop.animationsEnabled() ? kRevealSeconds : 0);
  if (onReveal) onReveal();
}

// --- offline -----------------------------------------------------------------------------

void WebContentController::showOffline(OfflineReason reason, std::optional<std::string> failed_url) {
  if (failed_url) {
    lastFailedUrl_ = std::move(failed_url);
  } else if (committedUrl_) {
    lastFailedUrl_ = committedUrl_;
  } else {
    lastFailedUrl_ = initialUrl_.text();
  }
  offline_.show(reason);
  view_->view().setOpacity(0, 0);
  revealed_ = false;
  revealTimer_.cancel();
  if (onReveal) onReveal();
  if (watching_) return;
  watching_ = true;
  // The system says nothing when the watch starts, so every report of a usable network is
  // a change worth a retry.
  std::weak_ptr<WebContentController*> weak = self_;
  s_.network.setOnChange([weak, &main = s_.main](bool available) {
    main.post([weak, available] {
      auto self = weak.lock();
      if (!self || !*self || !(*self)->offline_.shown() || !available) return;
      (*self)->retry();
    });
  });
}

void WebContentController::stopWatchingNetwork() {
  if (!watching_) return;
  watching_ = false;
  s_.network.setOnChange({});
}

void WebContentController::retry() {
  const std::string address = lastFailedUrl_ ? *lastFailedUrl_ : initialUrl_.text();
  offline_.hide();
  stopWatchingNetwork();
  view_->view().loadUrl(address);
}

// --- page requests -----------------------------------------------------------------------

bool WebContentController::appPageCommitted() const {
  if (!committedUrl_) return false;
  auto origin = WebOrigin::from_string(*committedUrl_);
  return origin && *origin == rules_.app_origin;
}

void WebContentController::mediaPermission(const platform::MediaRequest& request, std::function<void(bool)> answer) {
  // The engine names no asking frame: the web process refuses every frame but a main frame
  // of the application's origin, and the main frame must be the application's page here.
  bool allow = request.audio && !request.video && !request.display && committedUrl_;
  if (allow) {
    auto origin = WebOrigin::from_string(*committedUrl_);
    allow = origin && rules_.media_capture_allowed(*origin, *origin, true);
  }
  answer(allow);
}

void WebContentController::scriptDialog(const platform::ScriptDialog& dialog,
                                         std::function<void(platform::ScriptDialogAnswer)> answer) {
  using Kind = platform::ScriptDialog::Kind;
  if (dialog.kind == Kind::beforeUnload) {
    answer({true, std::nullopt});
    return;
  }
  // Frames of other origins are answered inside the web process; this is the second line.
  if (!appPageCommitted()) {
    answer({});
    return;
  }
  if (dialog.kind == Kind::prompt) {
    s_.dialogs.prompt(parent_, dialog.message, dialog.defaultText,
                      [answer](std::optional<std::string> text) { answer({text.has_value(), std::move(text)}); });
    return;
  }
  platform::Alert alert;
  alert.message = "Quillet";
  alert.informative = dialog.message;
  alert.buttons = {{"OK"}};
  if (dialog.kind == Kind::confirm) {
    alert.buttons.push_back({"Cancel"});
    alert.escapeButton = 1;
  }
  s_.alerts.show(alert, parent_, [answer](size_t button) { answer({button == 0, std::nullopt}); });
}

void WebContentController::chooseFiles(const platform::FileChooserRequest& request,
                                        std::function<void(std::optional<std::vector<std::string>>)> answer) {
  // The engine does not say which frame asks: a chooser opens only on the user's action in
  // the frame that asks, and only the application's own main frame gets one.
  const auto& acted = request.actedIn;
  const auto acted_origin = acted ? WebOrigin::from_string(acted->origin) : std::nullopt;
  if (!appPageCommitted() || !acted || !acted->isMainFrame || !acted_origin ||
      !(*acted_origin == rules_.app_origin)) {
    answer(std::nullopt);
    return;
  }
  platform::Dialogs::Open open{"Choose a file to add to Quillet", request.multiple, false};
  s_.dialogs.chooseOpenFiles(parent_, open, [answer](std::optional<std::vector<std::filesystem::path>> paths) {
    if (!paths) return answer(std::nullopt);
    std::vector<std::string> out;
    for (const auto& p : *paths) out.push_back(p.string());
    answer(std::move(out));
  });
}

void WebContentController::downloadDestination(uint64_t id, const std::string& suggested,
                                                std::function<void(std::optional<std::string>)> answer) {
  platform::Dialogs::Save save{safeDownloadName(suggested), s_.desktop.downloadsFolder()};
  std::weak_ptr<WebContentController*> weak = self_;
  s_.dialogs.chooseSaveFile(parent_, save, [weak, id, answer](std::optional<std::filesystem::path> path) {
    if (!path) return answer(std::nullopt);
    // Nothing is removed here: the engine replaces a file at the path only once the
    // download has finished, so a broken download leaves it as it was.
    if (auto self = weak.lock(); self && *self) (*self)->downloadDestinations_[id] = path->string();
    answer(path->string());
  });
}

void WebContentController::downloadFailed(uint64_t id, const std::string& message) {
  downloadDestinations_.erase(id);
  platform::Alert alert;
  alert.message = "The download didn't finish";
  alert.informative = message;
  alert.style = platform::Alert::Style::warning;
  alert.buttons = {{"OK"}};
  s_.alerts.show(alert, parent_, nullptr);
}

}  // namespace quillet
