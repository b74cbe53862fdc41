// The helper server's messages and capture flow, apart from the transport: the server
// hands it open connections as peers and their text messages; it answers through them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/audiokit/call_end_watch.h"
#include "quillet/audiokit/capture_permission.h"
#include "quillet/audiokit/helper_server.h"
#include "quillet/audiokit/helper_status.h"
#include "quillet/audiokit/system_audio_capture.h"
#include "quillet/platform/executor.h"

namespace quillet::audiokit {

using Frame = std::shared_ptr<const std::vector<uint8_t>>;

// One connection as the protocol sees it. Called only on the server queue.
class HelperPeer {
 public:
  virtual ~HelperPeer() = default;
  virtual const std::string& origin() const = 0;
  virtual bool isOpen() const = 0;
  // Queue one message; never waits for the network.
  virtual void sendText(std::string text) = 0;
  virtual void sendBinary(Frame bytes) = 0;
};

// The status record; every change of a field is delivered on its own.
class HelperStatusKeeper {
 public:
  explicit HelperStatusKeeper(std::function<void(const HelperStatus&)> deliver) : deliver_(std::move(deliver)) {}
  const HelperStatus& get() const { return status_; }
  template <class T, class V>
  void set(T HelperStatus::*field, V&& value) {
    HelperStatus next = status_;
    next.*field = std::forward<V>(value);
    if (next == status_) return;
    status_ = std::move(next);
    deliver_(status_);
  }

 private:
  HelperStatus status_;
  std::function<void(const HelperStatus&)> deliver_;
};

class HelperProtocol {
 public:
  static constexpr auto kPermissionTimeout = std::chrono::seconds(110);
  static constexpr auto kCallCheckInterval = std::chrono::seconds(2);

  // Everything runs on `queue`, which also times the permission time-out and call-end checks.
  // The capture's callbacks are the owner's to route here (onFrame -> sendAudio, ...).
  HelperProtocol(platform::Executor& queue, SystemAudioCapture& capture, HelperStatusKeeper& status,
                 HelperServices services);
  ~HelperProtocol();
  HelperProtocol(const HelperProtocol&) = delete;
  HelperProtocol& operator=(const HelperProtocol&) = delete;

  // A connection just opened: greet it.
  void greet(const std::shared_ptr<HelperPeer>& peer);
  // One text message from an open connection.
  void handleText(std::string_view bytes, const std::shared_ptr<HelperPeer>& peer);
  // A connection went away: a capture it owned stops without a message.
  void dropped(const std::shared_ptr<HelperPeer>& peer);
  // One capture frame for the active page; dropped when no open page is active.
  void sendAudio(const Frame& frame);
  // The running capture failed for good.
  void captureFailed(const std::string& text);
  // Stops the capture and the call-end checks; with notify, tells the active page and forgets it.
  void stopCapture(bool notify);

  const std::shared_ptr<HelperPeer>& active() const { return active_; }

 private:
  void startCapture(const std::shared_ptr<HelperPeer>& peer);
  void permissionAnswered(bool granted, uint64_t token);
  void permissionTimedOut(uint64_t token);
  void sendStartFailure(const std::shared_ptr<HelperPeer>& peer, const std::optional<std::string>& message);
  void setCallTimer(bool on);
  void cancelCallTimer();
  void checkCallEnd();
  template <class F>
  auto guarded(F f);  // runs f only while this protocol is alive

  platform::Executor& queue_;
  SystemAudioCapture& capture_;
  HelperStatusKeeper& status_;
  HelperServices services_;
  CallEndWatch callWatch_;
  platform::TimerHandle callKick_;   // the first check, at once
  platform::TimerHandle callTimer_;  // then every two seconds
  std::shared_ptr<HelperPeer> active_;
  bool starting_ = false;
  uint64_t startToken_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quillet::audiokit
