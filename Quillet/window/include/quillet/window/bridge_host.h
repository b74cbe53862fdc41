// The native end of the page bridge, one per web view: tests the sender's origin, parses
// messages, runs the "hello" handshake, hands events and requests to its delegate, and
// sends the page events and requests of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillet/bridge_message.h"
#include "quillet/payload.h"
#include "quillet/platform/main_loop.h"
#include "quillet/platform/web_view.h"
#include "quillet/web_origin.h"
#include "quillet/window/page_state.h"

namespace quillet {

class BridgeHost;

// The answer to one page request. Copies share one answer: the first call on any copy
// answers, later calls are ignored. Callable from any thread; the answer always reaches the
// page from the main loop. When the last copy goes away unanswered, the page gets the error
// "unavailable", so no page promise waits for ever.
class BridgeReply {
 public:
  BridgeReply(platform::Executor& main, std::string id, platform::PageAnswer answer);

  const std::string& id() const;

  void operator()(Object payload) const { send(std::move(payload)); }
  void send(Object payload) const;
  void fail(std::string code) const;

 private:
  struct State;
  void deliver(std::variant<Object, std::string> result) const;
  std::shared_ptr<State> state_;
};

class BridgeHostDelegate {
 public:
  virtual ~BridgeHostDelegate() = default;
  // A page event (no id), and each "hello" after the handshake.
  virtual void bridgeHostDidReceive(BridgeHost& host, const BridgeMessage& event) = 0;
  // A page request; every path answers `reply` once, at once or later.
  virtual void bridgeHostHandle(BridgeHost& host, const BridgeMessage& request, BridgeReply reply) = 0;
};

// The end of a native request to the page: its payload, or an error code.
using PageRequestResult = std::variant<Object, std::string>;

struct BridgeHostOptions {
  OriginRules originRules;  // who may use the bridge
  std::string appVersion = "0.0.0";
  // Help ships with the application; speech models ship complete with it.
  std::function<bool()> helpPresent;
  std::function<bool()> hasBundledModels;
  // Where the host logs; the application's log when empty.
  std::function<void(std::string_view)> log;
};

class BridgeHost {
 public:
  static constexpr std::string_view kSendScript =
      "if (window.quilletDesktop && typeof window.quilletDesktop.receive === 'function') { "
      "window.quilletDesktop.receive(m); }";
  static constexpr std::string_view kRequestScript =
      "if (!window.quilletDesktop || typeof window.quilletDesktop.receive !== 'function') { return null; } "
      "return await window.quilletDesktop.receive(m);";
  // The transport's cap on one bridge message body.
  static constexpr size_t kMaxTransportBytes = 8 * 1024 * 1024;

  BridgeHost(platform::MainLoop& main, BridgeHostOptions options);
  ~BridgeHost();
  BridgeHost(const BridgeHost&) = delete;
  BridgeHost& operator=(const BridgeHost&) = delete;

  // The view whose page this host serves (none detaches). The host takes the view's "quillet"
  // messages; the view must outlive the attachment.
  void attach(platform::WebView* view);
  platform::WebView* webView() const { return view_; }

  // Receives events and requests; must outlive the host or be cleared first.
  void setDelegate(BridgeHostDelegate* delegate) { delegate_ = delegate; }
  BridgeHostDelegate* delegate() const { return delegate_; }

  // Told true when the page completes its first "hello", false when disconnected.
  std::function<void(bool)> onConnectionChange;

  PageRole role() const { return PageRole::main; }
  bool connected() const { return connected_; }
  int64_t negotiatedVersion() const { return negotiatedVersion_; }
  const std::optional<std::string>& webVersion() const { return webVersion_; }

  // A page message as the transport delivers it (what the attached view calls).
  void receive(const platform::PageMessage& message, platform::PageAnswer answer);

  // Sends the page an event; nothing happens unless connected with a view.
  void send(std::string_view type, Object payload);
  // Sends the page a request; `completion` gets the page's payload or an error code
  // ("not_connected", "timeout", "script_error", "no_reply", the page's own, or "failed"),
  // exactly once, on the main loop.
  void request(std::string_view type, Object payload, std::chrono::milliseconds timeout,
               std::function<void(PageRequestResult)> completion);
  // The page is gone: it must say "hello" again.
  void disconnect();
  // A handle that holds the host weakly: it locks to a pointer to the host, which is null
  // once the host is gone. Holders compare hosts by identity through it.
  std::weak_ptr<BridgeHost*> weakHandle() const { return self_; }

  // The names of the "hello" reply: fourteen, then "bundledHelp" and "bundledSpeechModels".
  std::vector<std::string> capabilities() const;
  static std::vector<std::string> capabilities(bool help_present, bool bundled_models);

 private:
  void handleHello(const BridgeMessage& hello, const platform::PageAnswer& answer);
  void log(std::string_view line) const;

  platform::MainLoop& main_;
  BridgeHostOptions options_;
  platform::WebView* view_ = nullptr;
  BridgeHostDelegate* delegate_ = nullptr;
  bool connected_ = false;
  int64_t negotiatedVersion_ = 1;
  std::optional<std::string> webVersion_;
  std::shared_ptr<BridgeHost*> self_;  // cleared on destruction; late callbacks test it
};

}  // namespace quillet
