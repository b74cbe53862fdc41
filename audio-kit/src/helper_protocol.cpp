/*
 * Answers a page's JSON messages and runs the system audio capture for at most one active page. A
 * start passes the pass check, the permission request and then capture_.start(), and failures go
 * back to the page as error messages. The permission answer, its timeout and the call checks are
 * brought onto queue_, because they change the same active_, starting_ and token state without a
 * lock. Whatever ends a capture also ends the call checks and clears capturingFor.
 */
#include "helper_protocol.h"

#include <nlohmann/json.hpp>

#include "quillet/audiokit/audio_kit.h"
#include "quillet/audiokit/helper_pass.h"
#include "quillet/audiokit/log.h"
#include "quillet/audiokit/microphone_users.h"
#include "quillet/json_text.h"

namespace quillet::audiokit {
namespace {

using nlohmann::json;

std::optional<std::string> serialise(const json& message) {
  try {
    return message.dump();
  } catch (const json::exception&) {
    return std::nullopt;  // text that is not UTF-8: nothing is sent
  }
}

// A message for a closed peer is dropped without notice.
void send(HelperPeer& peer, const json& message) {
  if (!peer.isOpen()) return;
  if (auto text = serialise(message)) peer.sendText(std::move(*text));
}

void sendError(HelperPeer& peer, const std::string& code, const std::string& message) {
  send(peer, json{{"type", "error"}, {"code", code}, {"message", message}});
}

std::string appName() { return AudioKit::config().appName; }

}  // namespace

// Wraps a callback so that it does nothing once alive_ has gone with the object, which lets it
// capture this. The check doesn't hold the object during the call, so destruction must not overlap
// a running callback.
template <class F>
auto HelperProtocol::guarded(F f) {
  return [weak = std::weak_ptr<bool>(alive_), f = std::move(f)](auto&&... args) {
    if (weak.lock()) f(std::forward<decltype(args)>(args)...);
  };
}

// The parameter is moved into services_, so callWatch_ reads ownBundleId from the member. That
// requires services_ to be declared before callWatch_ in the class.
HelperProtocol::HelperProtocol(platform::Executor& queue, SystemAudioCapture& capture, HelperStatusKeeper& status,
                               HelperServices services)
    : queue_(queue),
      capture_(capture),
      status_(status),
      services_(std::move(services)),
      callWatch_(services_.ownBundleId, 15, 10) {
  if (!services_.microphoneUsers) services_.microphoneUsers = [] { return MicrophoneUsers::bundleIds(); };
}

HelperProtocol::~HelperProtocol() { cancelCallTimer(); }

void HelperProtocol::greet(const std::shared_ptr<HelperPeer>& peer) {
  json hello{{"type", "hello"},         {"app", HelperInfo::appId}, {"version", HelperInfo::version()},
             {"platform", "macos"},     {"sampleRate", 16000},      {"channels", 1},
             {"format", "f32le"}};
  if (auto product = AudioKit::config().product) hello["product"] = *product;
  send(*peer, hello);
}

void HelperProtocol::handleText(std::string_view bytes, const std::shared_ptr<HelperPeer>& peer) {
  const json message = json_from_text(bytes);
  // find is only meaningful on an object, so other JSON gets end() and the is_object test below
  // comes first.
  const auto type = message.is_object() ? message.find("type") : message.end();
  if (!message.is_object() || type == message.end() || !type->is_string()) {
    sendError(*peer, "bad_request", "Expected a JSON message with a type");
    return;
  }
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind == "ping") {
    send(*peer, json{{"type", "pong"}});
  } else if (kind == "start") {
    const auto field = message.find("pass");
    std::optional<std::string> pass;
    // A pass that isn't a string is treated like an absent one and ends in pass_required, not
    // pass_invalid.
    if (field != message.end() && field->is_string()) pass = field->get<std::string>();
    // The pass is held against the origin of the connection, never against anything the message
    // says.
    const auto verdict = HelperPass::check(pass, peer->origin(), queue_.clock().now());
    switch (verdict.kind) {
      case HelperPass::Verdict::Kind::missing:
        log("Start refused for " + peer->origin() + ": no pass");
        sendError(*peer, "pass_required",
                  "This page needs updating to use " + appName() + ". Reload Quillet and try again.");
        break;
      case HelperPass::Verdict::Kind::invalid:
        // The exact reason goes to the log only; the page gets one general text for all of them.
        log("Start refused for " + peer->origin() + ": pass " + verdict.reason);
        sendError(*peer, "pass_invalid",
                  appName() +
                      " couldn't confirm this Quillet page. Check that your computer's clock is right, then "
                      "reload Quillet and try again.");
        break;
      case HelperPass::Verdict::Kind::ok:
        startCapture(peer);
        break;
    }
  } else if (kind == "stop") {
    // Only the active page can end the capture. Any other page still gets "stopped" as its answer,
    // but nothing changes.
    if (active_ == peer) {
      active_.reset();
      stopCapture(false);
    }
    send(*peer, json{{"type", "stopped"}});
  } else {
    sendError(*peer, "bad_request", "Unknown message type " + kind);
  }
}

// The latest start wins: the page takes over at once, whether the capture is running, waiting for
// permission or idle.
void HelperProtocol::startCapture(const std::shared_ptr<HelperPeer>& peer) {
  // A page that repeats its own start is not told that it was taken over.
  if (active_ && active_ != peer) send(*active_, json{{"type", "stopped"}, {"reason", "taken_over"}});
  active_ = peer;
  if (capture_.isRunning()) {
    status_.set(&HelperStatus::capturingFor, peer->origin());
    send(*peer, json{{"type", "started"}});
    // Turning the timer on again also resets the call watch, so the new page starts with a fresh
    // one.
    setCallTimer(true);
    return;
  }
  if (starting_) return;  // the pending decision serves whichever page is active then
  starting_ = true;
  // Marks this attempt, so that an answer or timeout belonging to an earlier one is recognised and
  // ignored.
  const uint64_t token = ++startToken_;
  log("Start requested by " + peer->origin() + "; permission preflight: " +
      AudioCapturePermission::rawValue(services_.permissionStatus()));
  // The answer may come on any thread: only its log line runs there.
  services_.requestPermission(
      [this, weak = std::weak_ptr<bool>(alive_), token](bool granted) {
        log(granted ? "Permission result: granted" : "Permission result: denied");
        // Checked before queue_ is used, as this may already be gone. guarded checks again on the
        // queue, since the object can also go while the task waits there.
        if (!weak.lock()) return;
        queue_.post(guarded([this, granted, token] { permissionAnswered(granted, token); }));
      });
  // Not cancelled when the answer comes first: it then finds starting_ false, or a newer token,
  // and returns.
  queue_.postAfter(kPermissionTimeout, guarded([this, token] { permissionTimedOut(token); }));
}

void HelperProtocol::permissionAnswered(bool granted, uint64_t token) {
  if (token != startToken_ || !starting_) return;
  starting_ = false;
  if (!active_ || !active_->isOpen()) return;  // the page left while the prompt was up
  // A second reference, because the failure paths clear active_ before they write to the page. It
  // may be a different page from the one that asked, if another took over during the prompt.
  const auto peer = active_;
  if (!granted) {
    status_.set(&HelperStatus::permissionDenied, true);
    active_.reset();
    sendStartFailure(peer, std::nullopt);
    return;
  }
  try {
    // Failures arrive as exceptions, so the status lines below run only after a successful start.
    capture_.start();
    status_.set(&HelperStatus::permissionDenied, false);
    status_.set(&HelperStatus::lastError, std::nullopt);
    status_.set(&HelperStatus::capturingFor, peer->origin());
    send(*peer, json{{"type", "started"}});
    setCallTimer(true);
  } catch (const CaptureError& error) {
    if (error.kind() == CaptureError::Kind::permissionDenied) {
      status_.set(&HelperStatus::permissionDenied, true);
      status_.set(&HelperStatus::lastError, error.message());
      active_.reset();
      // No message means permission_denied to sendStartFailure; the other failures pass their text
      // and become device_error.
      sendStartFailure(peer, std::nullopt);
    } else {
      status_.set(&HelperStatus::lastError, error.message());
      active_.reset();
      sendStartFailure(peer, error.message());
    }
  } catch (const std::exception& error) {
    active_.reset();
    sendStartFailure(peer, std::string(error.what()));
  }
}

void HelperProtocol::permissionTimedOut(uint64_t token) {
  if (token != startToken_ || !starting_) return;
  starting_ = false;
  // With token 5 this becomes 6, so a late answer carrying 5 no longer matches, and the next start
  // uses 7.
  startToken_ = token + 1;  // a late answer is ignored
  if (!active_) return;
  const auto peer = std::move(active_);
  active_.reset();
  sendError(*peer, "permission_timeout",
            "The sound server has not yet let " + appName() +
                " record system audio. Wait a moment, then try again.");
}

void HelperProtocol::sendStartFailure(const std::shared_ptr<HelperPeer>& peer,
                                      const std::optional<std::string>& message) {
  const std::string code = message ? "device_error" : "permission_denied";
  const std::string text = message ? *message : CaptureError::permissionDenied().message();
  log("Start failed: " + code + " \u2014 " + text);
  sendError(*peer, code, text);
}

void HelperProtocol::cancelCallTimer() {
  callKick_.cancel();
  callTimer_.cancel();
  callKick_ = {};
  callTimer_ = {};
  callWatch_.reset();
}

// Cancelling first keeps repeated calls from leaving two sets of timers running.
void HelperProtocol::setCallTimer(bool on) {
  cancelCallTimer();
  if (!on) return;
  // The first check runs at once, then every two seconds.
  callKick_ = queue_.postAfter(platform::Duration(0), guarded([this] { checkCallEnd(); }));
  callTimer_ = queue_.repeat(kCallCheckInterval, std::chrono::milliseconds(500), guarded([this] { checkCallEnd(); }));
}

void HelperProtocol::checkCallEnd() {
  if (!active_ || !capture_.isRunning()) return;
  // Uptime rather than wall time, so setting the computer's clock doesn't disturb the watch.
  const double now = std::chrono::duration<double>(queue_.clock().uptime()).count();
  for (const auto& app : callWatch_.update(services_.microphoneUsers(), now)) {
    log("Call ended: " + app.name);
    send(*active_, json{{"type", "call_ended"}, {"app", app.key}, {"name", app.name}, {"id", app.bundleId}});
  }
}

// The status and the timer are settled even when no page is active; only the message needs one.
void HelperProtocol::captureFailed(const std::string& text) {
  log("Capture failed: " + text);
  status_.set(&HelperStatus::lastError, text);
  status_.set(&HelperStatus::capturingFor, std::nullopt);
  cancelCallTimer();
  if (!active_) return;
  const auto peer = std::move(active_);
  active_.reset();
  sendError(*peer, "device_error", text);
}

// Without an open active page the frame is dropped, not kept for later.
void HelperProtocol::sendAudio(const Frame& frame) {
  if (active_ && active_->isOpen()) active_->sendBinary(frame);
}

// A page that was taken over can leave without ending its successor's capture. If the permission
// prompt is still up, starting_ stays set and the answer then finds no active page.
void HelperProtocol::dropped(const std::shared_ptr<HelperPeer>& peer) {
  if (active_ != peer) return;
  active_.reset();
  stopCapture(false);
}

void HelperProtocol::stopCapture(bool notify) {
  capture_.stop();
  cancelCallTimer();
  if (notify) {
    // Sent before active_ is cleared, so a caller that wants the notice must not have reset it
    // already.
    if (active_) send(*active_, json{{"type", "stopped"}});
    active_.reset();
  }
  status_.set(&HelperStatus::capturingFor, std::nullopt);
}

}  // namespace quillet::audiokit
