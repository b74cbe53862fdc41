// The PulseAudio backends against a private daemon, and against none at all.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "quillet/platform/microphone.h"
#include "quillet/platform/output_devices.h"
#include "quillet/platform/recording_streams.h"
#include "quillet/platform/serial_queue.h"
#include "quillet/platform/system_audio.h"
#include "testing/manual_loop.h"
#include "testing/pulse_server.h"

namespace quillet::platform {
namespace {

using namespace std::chrono_literals;
using testing::ManualLoop;
using testing::PrivatePulseServer;

// Polls `done` (running the loop's tasks) for up to `timeout` of real time.
bool eventually(ManualLoop& loop, const std::function<bool()>& done, std::chrono::milliseconds timeout = 5000ms) {
  // The limit runs on the steady clock, so setting the system time during a test neither shortens
  // nor stretches it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Tasks run before the check, so a predicate sees in the same pass what they have just
    // changed. The clock is read first, so a zero timeout returns false without trying the
    // predicate.
    loop.runUntilIdle();
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The socket path does not exist, so this test needs no daemon. It takes the listing, the system
// audio backend and the output watcher in turn through a failed connection.
TEST(PulseBackends, AbsentServerFailsQuicklyWithAClearMessage) {
  const std::string nowhere = "unix:/nonexistent/quillet/native";
  std::vector<RecordingStream> streams;
  const Status listed = listRecordingStreams(&streams, nowhere);
  EXPECT_FALSE(listed.ok());
  EXPECT_NE(listed.message().find("sound server"), std::string::npos) << listed.message();
  EXPECT_TRUE(streams.empty());

  auto backend = makePulseSystemAudio(nowhere);
  AudioFormat format;
  const Status opened = backend->open(&format);
  EXPECT_FALSE(opened.ok());
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix. The text in the brackets is left open.
  EXPECT_EQ(opened.message().rfind("Could not create the system audio tap (", 0), 0u) << opened.message();
  SerialQueue queue("q");
  // Starting after a failed open has to come back as an error status.
  EXPECT_FALSE(backend->startIO(queue, [](const std::vector<AudioBuffer>&) {}).ok());
  backend->close();  // harmless when nothing is open

  // The output watcher says that no server answered, without anyone waiting for it.
  auto outputs = makePulseOutputDevices(nowhere);
  ManualLoop main;
  // The optional stays empty until the watcher has an answer. The answer wanted here is a
  // default-constructed OutputDevice, so changing that type's defaults changes what this test
  // demands.
  EXPECT_TRUE(eventually(main, [&] { return outputs->current().has_value(); }));
  EXPECT_EQ(outputs->current(), OutputDevice{});
}

// GoogleTest builds a new fixture object for each test, so each gets its own server object and may
// unload modules or kill the daemon without upsetting the next.
class PulseDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so a machine without a daemon reports
    // these tests as skipped, not failed.
    if (!server_.start()) GTEST_SKIP() << "no private PulseAudio daemon: " << server_.error();
  }
  PrivatePulseServer server_;
};

// Both recorders set their binary name by hand, which is how the loop at the end tells the
// microphone stream from the monitor stream.
TEST_F(PulseDaemon, ListsRecordersAndMarksMonitorRecordings) {
  const pid_t mic = server_.spawn({"parecord", "--raw", "-d", PrivatePulseServer::kSourceName,
                                   "--property=application.process.binary=zoom", "/dev/null"});
  const pid_t monitor = server_.spawn({"parecord", "--raw", "-d", std::string(PrivatePulseServer::kSinkName) + ".monitor",
                                       "--property=application.process.binary=monitorrec", "/dev/null"});
  std::vector<RecordingStream> streams;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The recorders connect in their own time, so the list is read again every 50 ms until both show
  // or 5 s have passed.
  while (std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(listRecordingStreams(&streams).ok());
    if (streams.size() == 2) break;
    std::this_thread::sleep_for(50ms);
  }
  // Both are stopped before the count is asserted, because a failed ASSERT leaves the test at once
  // and would skip the cleanup.
  PrivatePulseServer::stopProcess(mic);
  PrivatePulseServer::stopProcess(monitor);
  ASSERT_EQ(streams.size(), 2u);
  for (const auto& s : streams) {
    EXPECT_FALSE(s.corked);
    if (s.processBinary == "zoom") {
      EXPECT_FALSE(s.fromMonitor);
    } else {
      EXPECT_EQ(s.processBinary, "monitorrec");
      EXPECT_TRUE(s.fromMonitor);
    }
  }
}

TEST_F(PulseDaemon, RecordsTheDefaultOutputAndReportsItsChangeAndLoss) {
  ManualLoop main;
  SerialQueue queue("com.quillet.test.capture");
  auto backend = makePulseSystemAudio();
  // Told on the main loop, which the test runs.
  std::vector<OutputChange> changes;
  backend->watchDefaultOutput(main, [&](OutputChange change) { changes.push_back(change); });
  AudioFormat format;
  const Status opened = backend->open(&format);
  ASSERT_TRUE(opened.ok()) << opened.message();
  EXPECT_EQ(format.sampleRate, 48000);
  EXPECT_EQ(format.channels, 2u);
  EXPECT_TRUE(format.interleaved);

  // Atomic because the callback is given to the queue, while this thread reads the total. The wait
  // below wants more than 48000 * 2 * 4 / 10 = 38400 bytes, a tenth of a second of 48 kHz stereo
  // in 4-byte samples.
  std::atomic<size_t> bytes{0};
  const Status started = backend->startIO(queue, [&](const std::vector<AudioBuffer>& buffers) {
    // Interleaved audio comes as one buffer holding both channels. A failed ASSERT returns from
    // the lambda only, which is enough to keep buffers[0] from being read.
    ASSERT_EQ(buffers.size(), 1u);
    EXPECT_EQ(buffers[0].channels, 2u);
    bytes += buffers[0].bytes;
  });
  ASSERT_TRUE(started.ok()) << started.message();
  // A null sink plays silence on its own: its monitor delivers audio with nothing playing.
  EXPECT_TRUE(eventually(main, [&] { return bytes > 48000 * 2 * 4 / 10; }));

  // The sink has to exist before it can be made the default.
  ASSERT_EQ(server_.run({"pactl", "load-module", "module-null-sink", "sink_name=other", "norewinds=1"}), 0);
  ASSERT_EQ(server_.run({"pactl", "set-default-sink", "other"}), 0);
  EXPECT_TRUE(eventually(main, [&] { return !changes.empty(); }));
  // Comparing the whole vector checks the number as well as the kind: adding a sink and switching
  // to it must have given one notice by now, not two.
  EXPECT_EQ(changes, std::vector{OutputChange::kDefaultOutput});

  // Without this the next wait would be met at once by the notice of the sink change.
  changes.clear();
  server_.kill();
  EXPECT_TRUE(eventually(main, [&] { return !changes.empty(); }));
  EXPECT_EQ(changes, std::vector{OutputChange::kServerLost});
  AudioFormat again;
  const Status reopened = backend->open(&again);
  EXPECT_FALSE(reopened.ok());
  backend->close();
}

// The output watcher tells a server that answers from one that went away, and a server
// without any output from both.
TEST_F(PulseDaemon, OutputWatcherTellsWhetherTheServerAnswers) {
  ManualLoop main;
  auto outputs = makePulseOutputDevices(server_.server());
  int changes = 0;
  outputs->watch(main, [&] { ++changes; });
  // Tests the optional before looking inside it, since there may be no answer yet.
  auto reachable = [&](bool want) {
    return eventually(main, [&] { return outputs->current() && outputs->current()->serverReachable == want; });
  };
  ASSERT_TRUE(reachable(true));
  EXPECT_TRUE(outputs->current()->present);
  // This takes the null sink away but leaves the daemon running, so `present` must turn false
  // while `serverReachable` stays true.
  ASSERT_EQ(server_.run({"pactl", "unload-module", "module-null-sink"}), 0);
  ASSERT_TRUE(eventually(main, [&] { return outputs->current() && !outputs->current()->present; }));
  EXPECT_TRUE(outputs->current()->serverReachable);
  // Read before the kill, so that a notice delivered while waiting in `reachable` still counts.
  const int before = changes;
  server_.kill();
  ASSERT_TRUE(reachable(false));
  EXPECT_FALSE(outputs->current()->present);
  EXPECT_TRUE(eventually(main, [&] { return changes > before; })) << "the loss is told";
}

TEST_F(PulseDaemon, RecordsTheDefaultInputAtItsOwnFormat) {
  SerialQueue queue("com.quillet.test.mic");
  auto mic = makePulseMicrophone();
  AudioFormat format;
  const Status opened = mic->open(&format);
  ASSERT_TRUE(opened.ok()) << opened.message();
  EXPECT_EQ(format.sampleRate, 48000);  // the test daemon's null source: 48 kHz mono
  EXPECT_EQ(format.channels, 1u);
  std::atomic<size_t> bytes{0};
  // `at` throws on an empty list, where plain indexing would be undefined.
  const Status started = mic->startIO(queue, [&](const std::vector<AudioBuffer>& buffers) { bytes += buffers.at(0).bytes; });
  ASSERT_TRUE(started.ok()) << started.message();
  // Nothing is posted to this loop; it only lets `eventually` do the polling. The limit is 48000 *
  // 4 / 10 = 19200 bytes, a tenth of a second of mono.
  ManualLoop idle;
  EXPECT_TRUE(eventually(idle, [&] { return bytes > 48000 * 4 / 10; }));
  mic->close();
  EXPECT_FALSE(makePulseMicrophone("unix:/nonexistent/quillet/native")->open(&format).ok());
}

}  // namespace
}  // namespace quillet::platform
