// Playback streams against a private PulseAudio daemon, and against none at all.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "quillet/platform/audio_playback.h"
#include "quillet/platform/recording_streams.h"
#include "testing/pulse_server.h"

namespace quillet::platform {
namespace {

using namespace std::chrono_literals;
using testing::PrivatePulseServer;

// A sine of amplitude 0.5 has an RMS of about 0.35, well above the 0.1 that the sink test asks
// for. The sample count is rounded down: 0.5 s at 24000 Hz gives 12000 samples.
std::vector<float> tone(double hz, int rate, double seconds) {
  std::vector<float> out(static_cast<size_t>(rate * seconds));
  for (size_t i = 0; i < out.size(); ++i) out[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * hz * i / rate));
  return out;
}

// Plays `samples` and waits for their completion (at most `limit`).
std::optional<Status> playAndWait(PlaybackOutput& output, const std::vector<float>& samples,
                                  std::chrono::seconds limit = 10s) {
  // The promise is shared because std::function needs a copyable callable, and because the
  // completion may still run after this function has timed out and returned.
  auto done = std::make_shared<std::promise<Status>>();
  auto result = done->get_future();
  output.schedule(samples.data(), samples.size(), [done](Status s) { done->set_value(s); });
  // An empty result means that no completion came in time, which callers tell apart from a
  // completion that reports failure.
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// Silence and an empty vector both give 0, so a recording that holds nothing fails a "louder than"
// check but passes a "quieter than" one.
float rms(const std::vector<float>& x) {
  double sum = 0;
  for (float v : x) sum += double(v) * v;
  return x.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / x.size()));
}

// A file that cannot be opened reads as no samples. Bytes after the last whole float are ignored:
// 10 bytes give 2 floats.
std::vector<float> readFloats(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

TEST(PulsePlaybackWithoutServer, FailsWithASentenceAndListsNothing) {
  auto playback = makePulsePlayback("unix:/nonexistent/quillet/native");
  Status error;
  EXPECT_EQ(playback->start(16000, std::nullopt, &error), nullptr);
  // Only the start of the message is compared, since the reason in parentheses depends on the
  // PulseAudio error.
  EXPECT_EQ(error.message().rfind("Could not reach the sound server", 0), 0u) << error.message();
  EXPECT_TRUE(playback->devices().empty());
}

class PulsePlayback : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp() also keeps the test body from running, so the tests can count on a running
    // daemon.
    if (!server_.start()) GTEST_SKIP() << "no private PulseAudio daemon: " << server_.error();
  }
  PrivatePulseServer server_;
};

TEST_F(PulsePlayback, ListsSinksAndRefusesAnUnknownDeviceOrRate) {
  ASSERT_EQ(server_.run({"pactl", "load-module", "module-null-sink", "sink_name=second", "norewinds=1"}), 0);
  auto playback = makePulsePlayback();
  const auto devices = playback->devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].name, "QuilletTestOutput");
  // devices() puts "Unknown" in place of an empty description, so this checks that the sink's real
  // description came through.
  EXPECT_NE(devices[1].name, "Unknown");
  EXPECT_NE(devices[0].id, devices[1].id);

  Status error;
  EXPECT_EQ(playback->start(16000, 4242u, &error), nullptr);
  EXPECT_EQ(error.message(), "No audio output device has the id 4242.");
  // The rate is checked before any connection is made, so this error does not depend on the
  // server.
  EXPECT_EQ(playback->start(0, std::nullopt, &error), nullptr);
  EXPECT_EQ(error.message(), "Cannot play sound at a sample rate of 0 Hz.");
}

TEST_F(PulsePlayback, PlaysOnTheChosenSinkOnlyAndItsClockRuns) {
  ASSERT_EQ(server_.run({"pactl", "load-module", "module-null-sink", "sink_name=second", "norewinds=1"}), 0);
  auto playback = makePulsePlayback();
  // This relies on the sink loaded last being listed second; at() throws if it is missing.
  const uint32_t second = playback->devices().at(1).id;
  const std::string heardOnSecond = server_.folder() + "/second.raw";
  const std::string heardOnDefault = server_.folder() + "/default.raw";
  // Both monitors are recorded at once: one recording proves that the tone reached the chosen
  // sink, the other that it did not leak to the default one.
  const pid_t recSecond = server_.spawn({"parecord", "--raw", "--format=float32le", "--rate=24000", "--channels=1",
                                         "-d", "second.monitor", heardOnSecond});
  const pid_t recDefault = server_.spawn({"parecord", "--raw", "--format=float32le", "--rate=24000", "--channels=1",
                                          "-d", std::string(PrivatePulseServer::kSinkName) + ".monitor", heardOnDefault});
  // Playing before both recorders are attached could lose the tone. After 5 s the test goes on
  // regardless, and the loudness check then decides.
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(20ms)) {
    std::vector<RecordingStream> streams;
    if (listRecordingStreams(&streams).ok() && streams.size() == 2) break;  // the recorders listen
  }

  Status error;
  auto output = playback->start(24000, second, &error);
  ASSERT_NE(output, nullptr) << error.message();
  std::optional<int64_t> first;
  bool advanced = false;
  // Nothing has been scheduled yet: the silence written when the output opens is what moves the
  // clock. The first reading only sets the baseline, so at least two readings are needed, the
  // later one strictly greater.
  for (auto deadline = std::chrono::steady_clock::now() + 2s; !advanced && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(2ms)) {
    const auto t = output->renderTime();
    if (t && !first) first = t;
    advanced = t && first && *t > *first;
  }
  EXPECT_TRUE(advanced);
  const auto status = playAndWait(*output, tone(440, 24000, 0.5));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->ok()) << status->message();
  // The recorders get a moment to take in the end of the tone before they are stopped.
  std::this_thread::sleep_for(200ms);
  PrivatePulseServer::stopProcess(recSecond);
  PrivatePulseServer::stopProcess(recDefault);
  // The silence around the tone lowers the average: 0.5 s of tone at 0.35 stays above 0.1 as long
  // as the whole recording is shorter than about 6 s.
  EXPECT_GT(rms(readFloats(heardOnSecond)), 0.1f);
  EXPECT_LT(rms(readFloats(heardOnDefault)), 0.001f);
}

TEST_F(PulsePlayback, StopDropsTheBufferAndALostServerFailsIt) {
  auto playback = makePulsePlayback();
  Status error;
  auto output = playback->start(16000, std::nullopt, &error);
  ASSERT_NE(output, nullptr) << error.message();
  // At 20 s the tone outlasts the 10 s wait below, so it cannot finish by playing to its end
  // before the server is killed.
  const auto long_tone = tone(300, 16000, 20);

  auto stopped = std::make_shared<std::promise<Status>>();
  auto stoppedResult = stopped->get_future();
  output->schedule(long_tone.data(), long_tone.size(), [stopped](Status s) { stopped->set_value(s); });
  output->stopPlayer();
  // A wait of zero is enough because stopPlayer() runs the dropped completions on the calling
  // thread before it returns. They report success, as a requested stop is no failure.
  ASSERT_EQ(stoppedResult.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(stoppedResult.get().ok());

  auto lost = std::make_shared<std::promise<Status>>();
  auto lostResult = lost->get_future();
  // The same output is used again, which also shows that a stop leaves it able to take buffers.
  output->schedule(long_tone.data(), long_tone.size(), [lost](Status s) { lost->set_value(s); });
  server_.kill();
  // This completion comes from the output's loop thread once it notices the broken connection, so
  // unlike the stop it needs a real wait.
  ASSERT_EQ(lostResult.wait_for(10s), std::future_status::ready);
  const Status s = lostResult.get();
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "The audio output was lost before the sound finished playing.");
  // After the loss, new buffers fail at once.
  const auto again = playAndWait(*output, tone(300, 16000, 0.1), 1s);
  // A value must be present first: a time-out here would mean the buffer was queued on a dead
  // stream instead of being refused.
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->ok());
}

}  // namespace
}  // namespace quillet::platform
