// A browser-like page receives what the machine plays, through the helper server and a
// capture on a private PulseAudio daemon.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "helper_pass_internal.h"
#include "quillet/audiokit/audio_kit.h"
#include "quillet/audiokit/helper_server.h"
#include "quillet/audiokit/origin_policy.h"
#include "testing/helper_pass_signer.h"
#include "testing/helper_ws_client.h"
#include "testing/manual_loop.h"
#include "testing/pulse_server.h"

namespace quillet::audiokit {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::testing::PrivatePulseServer;

// Plays a generated tone into a private sound daemon and checks that its level arrives over the
// WebSocket as binary audio frames. The page connects with an allowed origin, reads the greeting,
// then sends a signed pass; playback begins only after the server answers "started". Configuration
// and pass keys are process-wide, so the test replaces them before the server exists and resets
// them after it is gone. Without a daemon it skips before touching either.
TEST(HelperServerPulse, AllowedPageWithAValidPassReceivesSystemAudio) {
  PrivatePulseServer pulse;
  if (!pulse.start()) GTEST_SKIP() << "no private PulseAudio daemon: " << pulse.error();

  const AudioKitConfig saved = AudioKit::config();
  testing::PassSigner signer;
  HelperPass::resetForTesting({signer.publicKeyText()});
  const uint16_t port = testing::freeLoopbackPort();
  const std::string origin = "https://app.quillet.com";
  AudioKit::setConfig(AudioKitConfig("Quillet", "com.quillet.test", "QuilletTest.log", "desktop",
                                     [port] { return port; },
                                     [origin](const std::optional<std::string>& o) {
                                       return OriginPolicy::isAllowed(o, {origin});
                                     }));
  // Three seconds of a 440 Hz tone at half scale, 48 kHz stereo.
  const std::string file = pulse.folder() + "/tone.raw";
  {
    // The inner block closes the stream, so the whole file is flushed before the player opens it.
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 3 * 48000; ++i) {
      // The peak stays near 0.5: at i = 27 the phase is 0.2475 of a turn, which gives about
      // 0.49994.
      const float v = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * i / 48000.0));
      const float frame[2] = {v, v};
      out.write(reinterpret_cast<const char*>(frame), sizeof frame);
    }
  }

  platform::testing::ManualLoop main;
  {
    HelperServices services;
    services.microphoneUsers = [] { return std::vector<std::string>{}; };
    HelperServer server(main, std::make_unique<SystemAudioCapture>(main), services);
    server.start();

    // start() may return before the port accepts, so this tries for about two seconds, with a
    // fresh client each time.
    for (int i = 0; i < 100; ++i) {  // until the listener is up
      testing::WsClient probe;
      if (probe.connectRaw(port)) break;
      std::this_thread::sleep_for(20ms);
    }
    testing::WsClient page;
    ASSERT_EQ(page.connect(port, origin), 101);
    ASSERT_EQ(json::parse(page.readText().value_or("null"))["type"], "hello");

    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    page.sendText(json{{"type", "start"}, {"pass", signer.pass(origin, now, "pulse-nonce")}}.dump());
    ASSERT_EQ(page.readText().value_or(""), R"({"type":"started"})");

    const pid_t player = pulse.spawn({"pacat", "--playback", "--raw", "--format=float32le", "--rate=48000",
                                      "--channels=2", "-d", PrivatePulseServer::kSinkName, file});
    ASSERT_GT(player, 0);
    float loudest = 0;
    int frames = 0;
    // Silent frames may come before the tone, so reading goes on until one is loud enough. Text
    // messages also use up one of the forty rounds.
    for (int i = 0; i < 40 && loudest < 0.4f; ++i) {
      auto m = page.read(2s);
      ASSERT_TRUE(m) << "no audio frame";
      if (!m->binary) continue;
      // 6400 bytes are 1600 four-byte floats, 0.1 s of mono at 16 kHz. That spans 44 periods of
      // the tone, so a frame filled by it includes its peaks.
      ASSERT_EQ(m->data.size(), 6400u);
      ++frames;
      std::vector<float> samples(1600);
      std::memcpy(samples.data(), m->data.data(), m->data.size());
      for (float s : samples) loudest = std::max(loudest, std::fabs(s));
    }
    PrivatePulseServer::stopProcess(player);
    EXPECT_GT(loudest, 0.4f) << "the tone reached the page (" << frames << " frames)";
    // The upper bound catches channels that are summed instead of averaged: 0.5 + 0.5 would give
    // 1.0.
    EXPECT_LT(loudest, 0.6f);

    page.sendText(R"({"type":"stop"})");
    EXPECT_EQ(page.readText().value_or(""), R"({"type":"stopped"})");
    server.shutdown();
  }
  // The server is already destroyed here; tasks it left on the loop run while the test
  // configuration still applies.
  main.runUntilIdle();
  AudioKit::setConfig(saved);
  HelperPass::resetForTesting({});
}

}  // namespace
}  // namespace quillet::audiokit
