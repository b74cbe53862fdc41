// A helper server on a free loopback port with a scripted capture on a real queue, a pass
// key of its own and two allowed origins: the setting of the benchmarks.
#pragma once

#include <memory>
#include <string>

#include "quillet/audiokit/audio_kit.h"
#include "quillet/audiokit/helper_server.h"
#include "quillet/platform/serial_queue.h"
#include "testing/fake_system_audio.h"
#include "testing/helper_pass_signer.h"
#include "testing/helper_ws_client.h"
#include "testing/manual_loop.h"

namespace quillet::audiokit::testing {

class HelperServerRig {
 public:
  static constexpr const char* kOrigin = "https://app.quillet.com";

  HelperServerRig();  // listening when it returns (or failed(): see error)
  ~HelperServerRig();

  uint16_t port() const { return port_; }
  bool ok() const { return ok_; }
  platform::testing::FakeSystemAudio::Script& script() { return *script_; }

  // A page of the allowed origin, greeted and capturing; null on failure.
  std::unique_ptr<WsClient> capturingPage();

 private:
  AudioKitConfig saved_;
  PassSigner signer_;
  uint16_t port_;
  platform::testing::ManualLoop main_;
  std::shared_ptr<platform::SerialQueue> captureQueue_;
  std::shared_ptr<platform::testing::FakeSystemAudio::Script> script_;
  std::unique_ptr<HelperServer> server_;
  bool ok_ = false;
  int nonces_ = 0;
};

}  // namespace quillet::audiokit::testing
