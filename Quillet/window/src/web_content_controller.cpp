#include "quillet/window/web_content_controller.h"

#include "quillet/audiokit/log.h"
#include "quillet/navigation_policy.h"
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

LoadFailureKind classify_load_failure(const platform::LoadFailure& f) {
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

std::string safe_download_name(std::string_view suggested) {
  const size_t slash = suggested.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? suggested : suggested.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return "download";
  return std::string(name);
}

WebContentController::WebContentController(platform::WebEngine& engine, WebContentServices services,
                                           BridgeHostOptions bridge, const WebViewLook& look, Url initial_url)
    : s_(std::move(services)),
      initial_url_(std::move(initial_url)),
      rules_(bridge.origin_rules),
      view_(std::make_unique<QuilletWebView>(engine, s_.main, std::move(bridge), look)),
      bar_(s_.main),
      self_(std::make_shared<WebContentController*>(this)) {
  offline_.on_retry = [this] { retry(); };
  view_->view().setOpacity(0, 0);
  platform::WebViewEvents e;
  e.decideNavigation = [this](const platform::NavigationAction& a) { return decide_navigation(a); };
  e.decideResponse = [this](const platform::NavigationResponse& r) { return decide_response(r); };
  e.loadStarted = [this] { load_started(); };
  e.loadCommitted = [this](const std::string& url) { load_committed(url); };
  e.loadFinished = [this] { load_finished(); };
  e.loadFailed = [this](const platform::LoadFailure& f, bool before) { load_failed(f, before); };
  e.webProcessEnded = [this] { process_ended(); };
  e.mediaPermission = [this](const platform::MediaRequest& r, std::function<void(bool)> a) {
    media_permission(r, std::move(a));
  };
  e.scriptDialog = [this](const platform::ScriptDialog& d, std::function<void(platform::ScriptDialogAnswer)> a) {
    script_dialog(d, std::move(a));
  };
  e.chooseFiles = [this](const platform::FileChooserRequest& r,
                         std::function<void(std::optional<std::vector<std::string>>)> a) {
    choose_files(r, std::move(a));
  };
  e.downloadDestination = [this](uint64_t id, const std::string& name,
                                 std::function<void(std::optional<std::string>)> a) {
    download_destination(id, name, std::move(a));
  };
  e.downloadFinished = [this](uint64_t id) { download_destinations_.erase(id); };
  e.downloadFailed = [this](uint64_t id, const std::string& message) { download_failed(id, message); };
  view_->set_events(std::move(e));
}

WebContentController::~WebContentController() {
  *self_ = nullptr;
  reveal_timer_.cancel();
  load_timer_.cancel();
  stop_watching_network();
  view_->set_events({});
}

void WebContentController::start(std::optional<double> model_progress) {
  if (model_progress) bar_.show(model_progress);
  view_->view().loadUrl(initial_url_.text());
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

NavigationAnswer WebContentController::decide_navigation(const platform::NavigationAction& action) {
  if (action.isNewWindow) {
    open_new_window(action.url);
    return NavigationAnswer::cancel;
  }
  auto url = Url::parse(action.url);
  if (!url) return NavigationAnswer::cancel;
  const WebOrigin& app = rules_.app_origin;
  const NavigationDecision sub = NavigationPolicy::decide(*url, false, app);
  if (!action.isMainFrame) return apply(sub, *url);
  // The engine may not know the frame of an action: what the main frame and a subframe would
  // both get is decided here, the rest (another site's page) at the response, which names
  // its frame. So the main frame's request to another site reaches that site once before the
  // address goes to the browser.
  const NavigationDecision main = NavigationPolicy::decide(*url, true, app);
  if (main == sub) return apply(main, *url);
  return NavigationAnswer::allow;
}

NavigationAnswer WebContentController::decide_response(const platform::NavigationResponse& response) {
  if (response.isMainFrame) {
    auto url = Url::parse(response.url);
    if (!url) return NavigationAnswer::cancel;
    const NavigationDecision main = NavigationPolicy::decide(*url, true, rules_.app_origin);
    if (main != NavigationDecision::allow) return apply(main, *url);
  }
  if (response.contentDisposition && to_lower(*response.contentDisposition).starts_with("attachment")) {
    return NavigationAnswer::download;
  }
  return response.canShowMimeType ? NavigationAnswer::allow : NavigationAnswer::download;
}

void WebContentController::open_new_window(const std::string& address) {
  auto url = Url::parse(address);
  if (!url) return;
  auto origin = WebOrigin::from_url(*url);
  if (origin && *origin == rules_.app_origin) {
    view_->view().loadUrl(url->text());
  } else if (NavigationPolicy::is_safe_external(*url)) {
    s_.opener.open(url->text());
  }
}

// --- loading -----------------------------------------------------------------------------

void WebContentController::load_started() {
  // The page stays until a new document commits: a navigation that goes to the browser or
  // becomes a download leaves it running, connected and shown.
  load_failed_ = false;
  load_timer_.cancel();
  std::weak_ptr<WebContentController*> weak = self_;
  load_timer_ = s_.main.postAfter(kLoadTimeout, [weak] {
    if (auto self = weak.lock(); self && *self) (*self)->load_timed_out();
  });
}

void WebContentController::load_timed_out() {
  const std::string url = view_->view().currentUrl();
  view_->view().stopLoading();
  if (hand_to_browser(url)) return;
  load_failed_ = true;
  log("Load timed out");
  show_offline(OfflineReason::no_answer, url.empty() ? std::nullopt : std::optional(url));
}

void WebContentController::load_committed(const std::string& address) {
  load_timer_.cancel();
  // The document that spoke the bridge is gone; the new one must say "hello" again.
  bridge().disconnect();
  committed_url_ = address;
  auto url = Url::parse(address);
  if (!url) return;
  auto origin = WebOrigin::from_url(*url);
  if (origin && *origin == rules_.app_origin && on_url_change) on_url_change(*url);
}

void WebContentController::load_finished() {
  load_timer_.cancel();
  if (load_failed_) return;  // the offline view of this load's failure stays
  offline_.hide();
  stop_watching_network();
  if (revealed_) return;
  reveal_timer_.cancel();
  std::weak_ptr<WebContentController*> weak = self_;
  reveal_timer_ = s_.main.postAfter(bridge().connected() ? kRevealConnected : kRevealUnconnected, [weak] {
    if (auto self = weak.lock(); self && *self) (*self)->reveal();
  });
}

void WebContentController::load_failed(const platform::LoadFailure& failure, bool before_commit) {
  load_timer_.cancel();
  const LoadFailureKind kind = classify_load_failure(failure);
  if (kind == LoadFailureKind::cancelled) return;
  // Another site that could not be reached from here is the browser's business; the app
  // page it would have replaced is still there.
  if (before_commit && hand_to_browser(failure.failingUrl)) return;
  if (before_commit) {
    load_failed_ = true;
    log("Load failed: " + failure.domain + " " + std::to_string(failure.code));
    auto failing = failure.failingUrl.empty() ? std::nullopt : std::optional(failure.failingUrl);
    show_offline(reason_now(), failing);
  } else if (kind == LoadFailureKind::network) {
    load_failed_ = true;
    show_offline(reason_now(), committed_url_);
  }
}

bool WebContentController::hand_to_browser(const std::string& address) {
  auto url = Url::parse(address);
  if (!url || NavigationPolicy::decide(*url, true, rules_.app_origin) != NavigationDecision::open_externally) {
    return false;
  }
  apply(NavigationDecision::open_externally, *url);
  return true;
}

OfflineReason WebContentController::reason_now() const {
  return s_.network.networkAvailable() ? OfflineReason::no_answer : OfflineReason::not_connected;
}

void WebContentController::process_ended() {
  const platform::Duration now = s_.main.clock().uptime();
  process_ends_.push_back(now);
  while (!process_ends_.empty() && now - process_ends_.front() > kProcessEndWindow) process_ends_.pop_front();
  bridge().disconnect();
  if (static_cast<int>(process_ends_.size()) >= kProcessEndLimit) {
    log("Web content process ended " + std::to_string(kProcessEndLimit) + " times; showing the offline view");
    process_ends_.clear();
    load_failed_ = true;
    show_offline(OfflineReason::no_answer, committed_url_);
    return;
  }
  log("Web content process ended; reloading");
  view_->view().reload();
}

void WebContentController::reveal() {
  reveal_timer_.cancel();
  if (revealed_) return;
  revealed_ = true;
  view_->view().setOpacity(1, s_.desktop.animationsEnabled() ? kRevealSeconds : 0);
  if (on_reveal) on_reveal();
}

// --- offline -----------------------------------------------------------------------------

void WebContentController::show_offline(OfflineReason reason, std::optional<std::string> failed_url) {
  if (failed_url) {
    last_failed_url_ = std::move(failed_url);
  } else if (committed_url_) {
    last_failed_url_ = committed_url_;
  } else {
    last_failed_url_ = initial_url_.text();
  }
  offline_.show(reason);
  view_->view().setOpacity(0, 0);
  revealed_ = false;
  reveal_timer_.cancel();
  if (on_reveal) on_reveal();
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

void WebContentController::stop_watching_network() {
  if (!watching_) return;
  watching_ = false;
  s_.network.setOnChange({});
}

void WebContentController::retry() {
  const std::string address = last_failed_url_ ? *last_failed_url_ : initial_url_.text();
  offline_.hide();
  stop_watching_network();
  view_->view().loadUrl(address);
}

// --- page requests -----------------------------------------------------------------------

bool WebContentController::app_page_committed() const {
  if (!committed_url_) return false;
  auto origin = WebOrigin::from_string(*committed_url_);
  return origin && *origin == rules_.app_origin;
}

void WebContentController::media_permission(const platform::MediaRequest& request, std::function<void(bool)> answer) {
  // The engine names no asking frame: the web process refuses every frame but a main frame
  // of the application's origin, and the main frame must be the application's page here.
  bool allow = request.audio && !request.video && !request.display && committed_url_;
  if (allow) {
    auto origin = WebOrigin::from_string(*committed_url_);
    allow = origin && rules_.media_capture_allowed(*origin, *origin, true);
  }
  answer(allow);
}

void WebContentController::script_dialog(const platform::ScriptDialog& dialog,
                                         std::function<void(platform::ScriptDialogAnswer)> answer) {
  using Kind = platform::ScriptDialog::Kind;
  if (dialog.kind == Kind::beforeUnload) {
    answer({true, std::nullopt});
    return;
  }
  // Frames of other origins are answered inside the web process; this is the second line.
  if (!app_page_committed()) {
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

void WebContentController::choose_files(const platform::FileChooserRequest& request,
                                        std::function<void(std::optional<std::vector<std::string>>)> answer) {
  // The engine does not say which frame asks: a chooser opens only on the user's action in
  // the frame that asks, and only the application's own main frame gets one.
  const auto& acted = request.actedIn;
  const auto acted_origin = acted ? WebOrigin::from_string(acted->origin) : std::nullopt;
  if (!app_page_committed() || !acted || !acted->isMainFrame || !acted_origin ||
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

void WebContentController::download_destination(uint64_t id, const std::string& suggested,
                                                std::function<void(std::optional<std::string>)> answer) {
  platform::Dialogs::Save save{safe_download_name(suggested), s_.desktop.downloadsFolder()};
  std::weak_ptr<WebContentController*> weak = self_;
  s_.dialogs.chooseSaveFile(parent_, save, [weak, id, answer](std::optional<std::filesystem::path> path) {
    if (!path) return answer(std::nullopt);
    // Nothing is removed here: the engine replaces a file at the path only once the
    // download has finished, so a broken download leaves it as it was.
    if (auto self = weak.lock(); self && *self) (*self)->download_destinations_[id] = path->string();
    answer(path->string());
  });
}

void WebContentController::download_failed(uint64_t id, const std::string& message) {
  download_destinations_.erase(id);
  platform::Alert alert;
  alert.message = "The download didn't finish";
  alert.informative = message;
  alert.style = platform::Alert::Style::warning;
  alert.buttons = {{"OK"}};
  s_.alerts.show(alert, parent_, nullptr);
}

}  // namespace quillet
