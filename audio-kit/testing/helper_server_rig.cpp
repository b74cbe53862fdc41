/*
 * Runs a real HelperServer on a free loopback port over scripted system audio, and connects pages
 * to it that are already capturing. The constructor replaces the AudioKit configuration and the
 * pass keys before starting the server, and the destructor puts back the saved configuration and
 * clears the keys once the server is gone.
 */
#include "testing/helper_server_rig.h"

#include <thread>

#include "helper_pass_internal.h"
#include "quillet/audiokit/origin_policy.h"

namespace quillet::audiokit::testing {

using namespace std::chrono_literals;

HelperServerRig::HelperServerRig()
    : saved_(AudioKit::config()),
      port_(freeLoopbackPort()),
      captureQueue_(std::make_shared<platform::SerialQueue>("capture")),
      script_(std::make_shared<platform::testing::FakeSystemAudio::Script>()) {
  // Passes signed by signer_ are checked against this key, so it has to be in place before a page
  // sends one.
  HelperPass::resetForTesting({signer_.publicKeyText()});
  const uint16_t port = port_;
  AudioKit::setConfig(AudioKitConfig("Quillet", "com.quillet.bench", "QuilletBench.log", "desktop",
                                     [port] { return port; },
                                     [](const std::optional<std::string>& origin) {
                                       return OriginPolicy::isAllowed(origin, {kOrigin});
                                     }));
  script_->format = {16000, 1, true};
  HelperServices services;
  services.microphoneUsers = [] { return std::vector<std::string>{}; };
  server_ = std::make_unique<HelperServer>(
      main_,
      std::make_unique<SystemAudioCapture>(main_, std::make_unique<platform::testing::FakeSystemAudio>(script_),
                                           captureQueue_),
      services);
  server_->start();
  // Tries for about 2 s of waiting; if no connection succeeds, ok_ stays false and nothing is
  // thrown.
  for (int i = 0; i < 200 && !ok_; ++i) {
    WsClient probe;
    ok_ = probe.connectRaw(port_);
    if (!ok_) std::this_thread::sleep_for(10ms);
  }
}

HelperServerRig::~HelperServerRig() {
  server_.reset();
  // Runs what the server's end left on the loop while the rig's configuration still applies.
  main_.runUntilIdle();
  AudioKit::setConfig(saved_);
  HelperPass::resetForTesting({});
}

std::unique_ptr<WsClient> HelperServerRig::capturingPage() {
  auto page = std::make_unique<WsClient>();
  // 101 is the status of an accepted WebSocket upgrade. The server's first message must be read
  // here, or it would be taken for the answer to "start".
  if (page->connect(port_, std::string(kOrigin)) != 101 || !page->readText()) return nullptr;
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The counter gives each page its own nonce: "bench-1", "bench-2" and so on.
  const std::string pass = signer_.pass(kOrigin, now, "bench-" + std::to_string(++nonces_));
  page->sendText(R"({"type":"start","pass":")" + pass + "\"}");
  if (page->readText().value_or("") != R"({"type":"started"})") return nullptr;
  return page;
}

}  // namespace quillet::audiokit::testing
