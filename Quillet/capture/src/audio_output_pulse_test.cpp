// The output watcher over the real PulseAudio backend and a private daemon.
#include <gtest/gtest.h>

#include <thread>

#include "quillet/capture/audio_output.h"
#include "testing/manual_loop.h"
#include "testing/pulse_server.h"
#include "testing/temp_folder.h"

namespace quillet {
namespace {

using namespace std::chrono_literals;
using platform::testing::ManualLoop;
using platform::testing::PrivatePulseServer;

// Runs the loop (and its debounce timers) until `done`, for up to 10 s of real time.
bool eventually(ManualLoop& loop, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    loop.runUntilIdle();
    loop.advance(AudioOutput::kDebounce);
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(PulseAudioOutput, ReportsTheDefaultSinkAndFollowsAChangeToBluetooth) {
  PrivatePulseServer server;
  if (!server.start()) GTEST_SKIP() << "no private PulseAudio daemon: " << server.error();
  ManualLoop loop;
  std::vector<std::string> logs;
  std::vector<AudioOutputKind> changes;
  AudioOutput output(loop, platform::makePulseOutputDevices(server.server()),
                     [&](const std::string& l) { logs.push_back(l); });
  output.onChange = [&](AudioOutputKind k) { changes.push_back(k); };
  output.start();
  // The null sink has no bus: other, logged once the server has answered.
  ASSERT_TRUE(eventually(loop, [&] { return !logs.empty(); }));
  EXPECT_EQ(logs.front(), "Audio output: other");
  EXPECT_EQ(output.kind(), AudioOutputKind::other);

  ASSERT_EQ(server.run({"pactl", "load-module", "module-null-sink", "sink_name=quillet_bt",
                        "sink_properties=device.bus=bluetooth", "norewinds=1"}),
            0);
  ASSERT_EQ(server.run({"pactl", "set-default-sink", "quillet_bt"}), 0);
  ASSERT_TRUE(eventually(loop, [&] { return !changes.empty(); }));
  // Further device events that keep the kind give nothing more.
  ASSERT_EQ(server.run({"pactl", "set-sink-volume", "quillet_bt", "50%"}), 0);
  std::this_thread::sleep_for(200ms);
  loop.runUntilIdle();
  loop.advance(1s);
  EXPECT_EQ(changes, std::vector<AudioOutputKind>{AudioOutputKind::bluetooth});
  EXPECT_EQ(output.kind(), AudioOutputKind::bluetooth);
}

// With no sound server at the address, the real backend's first reading says so.
TEST(PulseAudioOutput, LogsThatNoSoundServerAnswers) {
  platform::testing::TempFolder folder("quillet-no-server");
  ManualLoop loop;
  std::vector<std::string> logs;
  AudioOutput output(loop, platform::makePulseOutputDevices("unix:" + (folder / "native").string()),
                     [&](const std::string& l) { logs.push_back(l); });
  output.start();
  ASSERT_TRUE(eventually(loop, [&] { return !logs.empty(); }));
  EXPECT_EQ(logs, std::vector<std::string>{"Audio output: none, no sound server answers"});
  EXPECT_EQ(output.soundServerReachable(), false);
}

}  // namespace
}  // namespace quillet
