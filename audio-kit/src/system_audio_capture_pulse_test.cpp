// System audio capture against a private PulseAudio daemon.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "log_internal.h"
#include "quillet/audiokit/system_audio_capture.h"
#include "testing/manual_loop.h"
#include "testing/pulse_server.h"

namespace quillet::audiokit {
namespace {

using namespace std::chrono_literals;
using platform::testing::ManualLoop;
using platform::testing::PrivatePulseServer;

// Left and right differ, so the mix to mono shows.
constexpr double kLeftHz = 440, kLeftAmp = 0.5, kRightHz = 1250, kRightAmp = 0.3;

double expectedMono(double t) {
  return 0.5 * (kLeftAmp * std::sin(2 * M_PI * kLeftHz * t) + kRightAmp * std::sin(2 * M_PI * kRightHz * t));
}

class CapturedAudio {
 public:
  void attach(SystemAudioCapture& capture) {
    capture.onFrame = [this](const std::vector<uint8_t>& bytes) {
      std::lock_guard lock(mu_);
      const size_t base = samples_.size();
      samples_.resize(base + bytes.size() / 4);
      std::memcpy(samples_.data() + base, bytes.data(), bytes.size());
    };
    capture.onLevel = [this](float level) {
      std::lock_guard lock(mu_);
      levels_.push_back(level);
    };
  }
  std::vector<float> samples() const {
    std::lock_guard lock(mu_);
    return samples_;
  }
  std::vector<float> levels() const {
    std::lock_guard lock(mu_);
    return levels_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<float> samples_;
  std::vector<float> levels_;
};

class PulseCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_.start()) GTEST_SKIP() << "no private PulseAudio daemon: " << server_.error();
  }
  PrivatePulseServer server_;
  ManualLoop main_;
};

TEST_F(PulseCapture, CapturesWhatIsPlayedAs16kHzMonoFrames) {
  // Two seconds of 48 kHz stereo float, played into the default (null) sink.
  const std::string file = server_.folder() + "/signal.raw";
  {
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 96000; ++i) {
      const double t = i / 48000.0;
      const float frame[2] = {static_cast<float>(kLeftAmp * std::sin(2 * M_PI * kLeftHz * t)),
                              static_cast<float>(kRightAmp * std::sin(2 * M_PI * kRightHz * t))};
      out.write(reinterpret_cast<const char*>(frame), sizeof frame);
    }
  }
  SystemAudioCapture capture(main_);
  CapturedAudio audio;
  audio.attach(capture);
  capture.start();
  ASSERT_TRUE(capture.isRunning());
  ASSERT_EQ(server_.run({"pacat", "--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                         "-d", PrivatePulseServer::kSinkName, file}),
            0);
  std::this_thread::sleep_for(300ms);  // let the tail through
  capture.stop();

  // Find the played signal in what was captured: best normalised correlation of a 0.5 s
  // window from the signal's middle.
  const std::vector<float> got = audio.samples();
  ASSERT_GT(got.size(), 32000u);
  const int kWindow = 8000, kOffset = 8000;
  std::vector<double> want(kWindow);
  double want_energy = 0;
  for (int i = 0; i < kWindow; ++i) {
    want[i] = expectedMono((kOffset + i) / 16000.0);
    want_energy += want[i] * want[i];
  }
  double best = -1;
  size_t best_at = 0;
  for (size_t lag = 0; lag + kWindow <= got.size(); ++lag) {
    double dot = 0, energy = 0;
    for (int i = 0; i < kWindow; ++i) {
      dot += got[lag + i] * want[i];
      energy += static_cast<double>(got[lag + i]) * got[lag + i];
    }
    const double corr = energy > 0 ? dot / std::sqrt(energy * want_energy) : 0;
    if (corr > best) {
      best = corr;
      best_at = lag;
    }
  }
  RecordProperty("correlation", std::to_string(best));
  EXPECT_GT(best, 0.99) << "at sample " << best_at;
  // The level of the frames inside the signal is its root mean square.
  const double expected_rms = 0.5 * std::sqrt((kLeftAmp * kLeftAmp + kRightAmp * kRightAmp) / 2);
  const std::vector<float> levels = audio.levels();
  const size_t middle_frame = (best_at + kWindow / 2) / 1600;
  ASSERT_LT(middle_frame, levels.size());
  RecordProperty("level", std::to_string(levels[middle_frame]) + " of " + std::to_string(expected_rms));
  EXPECT_NEAR(levels[middle_frame], expected_rms, 0.03 * expected_rms);
}

TEST_F(PulseCapture, ServerDyingMidCaptureEndsInOneClearFailureAfterTheRetries) {
  SystemAudioCapture capture(main_);
  std::vector<std::string> failures;
  int restarts = 0;
  capture.restartHandler = [&] {
    ++restarts;
    capture.rebuild();
  };
  capture.onFailed = [&](const std::string& m) { failures.push_back(m); };
  capture.start();
  server_.kill();
  // The loss reaches the main loop from the sound server's thread.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (main_.runUntilIdle() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  main_.advance(10s);
  EXPECT_EQ(restarts, 5);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].rfind("System audio couldn't be reopened after the connection to the sound server was lost: "
                              "Could not create the system audio tap (",
                              0),
            0u)
      << failures[0];
  EXPECT_FALSE(capture.isRunning());
  capture.stop();
}

TEST_F(PulseCapture, NewDefaultOutputIsRecordedAfterTheRebuild) {
  SystemAudioCapture capture(main_);
  CapturedAudio audio;
  audio.attach(capture);
  int restarts = 0;
  capture.restartHandler = [&] {
    ++restarts;
    capture.rebuild();
  };
  capture.start();
  ASSERT_EQ(server_.run({"pactl", "load-module", "module-null-sink", "sink_name=headset", "rate=44100",
                         "channels=1", "norewinds=1"}),
            0);
  ASSERT_EQ(server_.run({"pactl", "set-default-sink", "headset"}), 0);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (main_.runUntilIdle() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  main_.advance(300ms);
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(capture.isRunning());
  // The new output's monitor is what is recorded now: a tone played there arrives.
  const std::string file = server_.folder() + "/tone.raw";
  {
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < 44100; ++i) {
      const float v = static_cast<float>(0.4 * std::sin(2 * M_PI * 700 * i / 44100.0));
      out.write(reinterpret_cast<const char*>(&v), sizeof v);
    }
  }
  const size_t before = audio.levels().size();
  ASSERT_EQ(server_.run({"pacat", "--playback", "--raw", "--format=float32le", "--rate=44100", "--channels=1", "-d",
                         "headset", file}),
            0);
  capture.stop();
  const std::vector<float> levels = audio.levels();
  float loudest = 0;
  for (size_t i = before; i < levels.size(); ++i) loudest = std::max(loudest, levels[i]);
  EXPECT_NEAR(loudest, 0.4 / std::sqrt(2.0), 0.02);
}

TEST_F(PulseCapture, SilenceKeepsThePaceWhileTheOutputDeliversNothingAndAudioResumesAfter) {
  SystemAudioCapture capture(main_);
  CapturedAudio audio;
  audio.attach(capture);
  capture.start();
  // Audio flows for several quiet periods first, and the output goes quiet twice: each
  // quiet spell is noticed, however long the audio flowed before it.
  std::this_thread::sleep_for(1s);
  for (int spell = 1; spell <= 2; ++spell) {
    SCOPED_TRACE(spell);
    // A suspended output's monitor delivers nothing at all.
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(server_.run({"pactl", "suspend-sink", PrivatePulseServer::kSinkName, "1"}), 0);
    const size_t suspended_at = audio.levels().size();
    std::this_thread::sleep_for(1500ms);
    const size_t padded = audio.levels().size() - suspended_at;
    // A busy machine may let the test sleep longer than it asked: the pace is judged against
    // the time that really went by since the output was told to go quiet.
    const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before);
    ASSERT_EQ(server_.run({"pactl", "suspend-sink", PrivatePulseServer::kSinkName, "0"}), 0);
    std::this_thread::sleep_for(700ms);
    const size_t resumed = audio.levels().size() - suspended_at - padded;
    // 1.5 s is 15 frames; padding starts after 250 ms of quiet and stays within 200 ms. One
    // frame more may be on its way from before the quiet.
    EXPECT_GE(padded, 10u);
    EXPECT_LE(padded, static_cast<size_t>(window / 100ms) + 1) << window.count() << " ms";
    EXPECT_GE(resumed, 3u) << "frames go on once the output delivers again";
  }
  capture.stop();
  const std::vector<float> samples = audio.samples();
  EXPECT_EQ(samples.size(), audio.levels().size() * 1600);
}

TEST_F(PulseCapture, ServerWithoutAnOutputRefusesTheStartClearly) {
  ASSERT_EQ(server_.run({"pactl", "unload-module", "module-null-sink"}), 0);
  SystemAudioCapture capture(main_);
  try {
    capture.start();
    FAIL() << "start() did not throw";
  } catch (const CaptureError& e) {
    EXPECT_EQ(e.code(), "device_error");
    EXPECT_EQ(e.message(), "No audio output device found.");
  }
  EXPECT_FALSE(capture.isRunning());
}

TEST(PulseCaptureWithoutServer, StartThrowsADeviceErrorAtOnce) {
  ManualLoop main;
  SystemAudioCapture capture(main, platform::makePulseSystemAudio("unix:/nonexistent/quillet/native"),
                             std::make_shared<ManualLoop>());
  try {
    capture.start();
    FAIL() << "start() did not throw";
  } catch (const CaptureError& e) {
    EXPECT_EQ(e.code(), "device_error");
    EXPECT_EQ(e.message().rfind("Could not create the system audio tap (", 0), 0u) << e.message();
  }
  EXPECT_FALSE(capture.isRunning());
}

}  // namespace
}  // namespace quillet::audiokit
