// The loopback WebSocket server through which a browser page of an allowed origin receives
// the machine's system audio.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillet/audiokit/capture_permission.h"
#include "quillet/audiokit/helper_status.h"
#include "quillet/audiokit/system_audio_capture.h"
#include "quillet/platform/clock.h"
#include "quillet/platform/main_loop.h"

namespace quillet::audiokit {

// What the capture flow asks of the machine; the defaults are the real services.
struct HelperServices {
  std::function<AudioCapturePermission::Status()> permissionStatus = AudioCapturePermission::status;
  std::function<void(std::function<void(bool)>)> requestPermission = AudioCapturePermission::request;
  std::function<std::vector<std::string>()> microphoneUsers;  // empty: MicrophoneUsers::bundleIds
  std::string ownBundleId;  // the host's own identifier, left out of call-end decisions
  // How long the server waits before it tries again to listen on a port that was taken.
  platform::Duration listenRetry = std::chrono::seconds(5);
};

// Listens on ws://127.0.0.1:<AudioKit::config().port()>/ only. All its state lives on one
// strand served by a network thread of its own ("com.quillet.audiohelper.server"); status
// changes are delivered on `main`. Handshakes run one at a time, at most 16 connections
// wait for theirs, and each has 5 seconds to finish it. At most 64 connections are held at
// once (fewer when the process may open few descriptors: a quarter of its limit); beyond
// that new ones are closed as soon as they arrive.
class HelperServer {
 public:
  // Captures through PulseAudio with the real permission and microphone users.
  explicit HelperServer(platform::MainLoop& main);
  // Captures with `capture` (its callbacks become the server's) and the given services.
  HelperServer(platform::MainLoop& main, std::unique_ptr<SystemAudioCapture> capture, HelperServices services);
  // Shuts down, then stops the network thread.
  ~HelperServer();
  HelperServer(const HelperServer&) = delete;
  HelperServer& operator=(const HelperServer&) = delete;

  // Called on the main loop with a copy of the status after each change. Set it on the
  // main loop's thread.
  void setOnStatus(std::function<void(const HelperStatus&)> onStatus);

  // Returns at once; starts listening (nothing when already listening).
  void start();
  // Returns at once; stops the capture telling its page, forgets every connection and
  // listens anew.
  void restart();
  // Waits until the capture is stopped without telling the page, the listener and every
  // connection are closed and no listening retry is left. Not from the server's own thread.
  void shutdown();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillet::audiokit
