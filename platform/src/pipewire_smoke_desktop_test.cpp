// The PulseAudio backends against PipeWire's PulseAudio server, which most current
// desktops run in place of PulseAudio itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "quillet/platform/recording_streams.h"
#include "quillet/platform/serial_queue.h"
#include "quillet/platform/system_audio.h"
#include "testing/child_process.h"
#include "testing/manual_loop.h"
#include "testing/pipewire_server.h"

namespace quillet::platform {
namespace {

using namespace std::chrono_literals;

class PipeWirePulse : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.start()) GTEST_SKIP() << "no private PipeWire server: " << server_.error();
    ASSERT_EQ(server_.run({"pactl", "load-module", "module-null-sink", "sink_name=quillet_pw_out"}), 0);
    // A microphone of its own: a virtual source.
    ASSERT_EQ(server_.run({"pactl", "load-module", "module-null-sink", "sink_name=quillet_pw_mic",
                           "media.class=Audio/Source/Virtual"}),
              0);
    // The session manager takes the new sinks in on its own time: wait until the output is
    // the default with its monitor listed, and the microphone is listed.
    std::string why;
    ASSERT_TRUE(server_.waitUntilReady({"quillet_pw_out", {"quillet_pw_mic"}}, &why)) << why;
  }
  testing::PrivatePipeWireServer server_;
};

TEST_F(PipeWirePulse, SystemAudioCaptureRecordsWhatPlays) {
  testing::ManualLoop main;
  SerialQueue queue("com.quillet.test.pipewire");
  auto backend = makePulseSystemAudio(server_.server());
  AudioFormat format;
  const Status opened = backend->open(&format);
  ASSERT_TRUE(opened.ok()) << opened.message();
  ASSERT_GT(format.sampleRate, 0);
  std::atomic<size_t> bytes{0};
  std::atomic<bool> heard{false};
  const Status started = backend->startIO(queue, [&](const std::vector<AudioBuffer>& buffers) {
    for (const auto& b : buffers) {
      bytes += b.bytes;
      const float* samples = b.data;
      for (size_t i = 0; samples && i < b.bytes / sizeof(float); ++i)
        if (std::fabs(samples[i]) > 0.05f) heard = true;
    }
  });
  ASSERT_TRUE(started.ok()) << started.message();
  const pid_t player = server_.spawn({"sh", "-c",
                                      "sox -n -t raw -r 48000 -c 2 -e floating-point -b 32 - synth 30 sine 440 vol 0.5 "
                                      "| pacat --playback --raw --rate=48000 --channels=2 --format=float32le -d quillet_pw_out"});
  // A loaded machine may take a while to start both servers' streams: the tone plays, and
  // the test waits, for up to 30 s.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!heard && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  testing::stopChild(player);
  backend->close();
  EXPECT_GT(bytes.load(), 0u);
  EXPECT_TRUE(heard.load());
}

TEST_F(PipeWirePulse, ListsARecorderOfTheMicrophone) {
  const pid_t recorder = server_.spawn({"parec", "--latency-msec=20", "--property=application.process.binary=zoom",
                                        "-d", "quillet_pw_out.monitor"});
  const pid_t mic = server_.spawn({"parec", "--latency-msec=20", "-d", "quillet_pw_mic"});
  // parec lists itself as binary "pacat"; the monitor recording is told apart. A stream is
  // listed as soon as it is made, before the server has linked it to its source: the list is
  // read again until both recordings show where they record from.
  std::vector<RecordingStream> streams;
  bool found = false, monitorSeen = false, monitorMisread = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!(found && monitorSeen) && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(listRecordingStreams(&streams, server_.server()).ok());
    found = monitorSeen = monitorMisread = false;
    for (const auto& s : streams) {
      if (s.processBinary == "pacat" && !s.fromMonitor) found = true;
      if (s.processBinary == "zoom") (s.fromMonitor ? monitorSeen : monitorMisread) = true;
    }
    if (!(found && monitorSeen)) std::this_thread::sleep_for(50ms);
  }
  testing::stopChild(mic);
  testing::stopChild(recorder);
  EXPECT_TRUE(found);
  EXPECT_TRUE(monitorSeen) << (monitorMisread ? "the monitor recording was listed as a microphone one" : "not listed");
}

}  // namespace
}  // namespace quillet::platform
