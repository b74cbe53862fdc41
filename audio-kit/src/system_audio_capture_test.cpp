// The capture's timing rules on a manual clock, over a scripted backend.
#include "quillet/audiokit/system_audio_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>

#include "log_internal.h"
#include "quillet/platform/serial_queue.h"
#include "testing/fake_system_audio.h"
#include "testing/manual_loop.h"

namespace quillet::audiokit {
namespace {

using namespace std::chrono_literals;
using platform::Status;
using platform::testing::FakeSystemAudio;
using platform::testing::ManualLoop;

// Tests share one ManualLoop, handed to the capture both as its main loop and as its capture
// queue, so its callbacks run on the test's own thread and these vectors need no lock. Timed work
// runs when a test advances the loop, which lets tests expect exact times such as 500ms.
class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script_->format = {16000, 1, true};
    setLogObserver([this](std::string_view line) { logs_.emplace_back(line); });
    // The bytes are 32-bit floats, so a frame of 6400 bytes becomes 1600 samples. They are copied
    // out with memcpy because a byte vector must not simply be read as floats.
    capture_.onFrame = [this](const std::vector<uint8_t>& bytes) {
      std::vector<float> f(bytes.size() / 4);
      std::memcpy(f.data(), bytes.data(), bytes.size());
      frames_.push_back(std::move(f));
    };
    // Stands in for the owner: it notes the time of each request and answers it with rebuild() in
    // the same call. Tests that look at the requests alone turn rebuildOnRestart_ off.
    capture_.restartHandler = [this] {
      restarts_.push_back(loop_->clock().uptime());
      if (rebuildOnRestart_) capture_.rebuild();
    };
    capture_.onFailed = [this](const std::string& m) { failures_.push_back(m); };
  }
  // The observer holds `this`, and logs_ is destroyed before capture_, so it must be gone before
  // the members are torn down.
  void TearDown() override { setLogObserver(nullptr); }

  size_t logsStartingWith(const std::string& prefix) const {
    size_t n = 0;
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    for (const auto& l : logs_) n += l.rfind(prefix, 0) == 0;
    return n;
  }

  std::shared_ptr<ManualLoop> loop_ = std::make_shared<ManualLoop>();
  std::shared_ptr<FakeSystemAudio::Script> script_ = std::make_shared<FakeSystemAudio::Script>();
  // Built from loop_ and script_, so both must stay declared above it.
  SystemAudioCapture capture_{*loop_, std::make_unique<FakeSystemAudio>(script_), loop_};
  std::vector<std::string> logs_;
  std::vector<std::vector<float>> frames_;
  std::vector<platform::Duration> restarts_;
  std::vector<std::string> failures_;
  bool rebuildOnRestart_ = true;
};

TEST_F(CaptureTest, StartsOnceDeliversFramesAndPadsSilenceToKeepPace) {
  script_->format = {48000, 2, true};
  capture_.start();
  capture_.start();  // already running: nothing
  EXPECT_TRUE(capture_.isRunning());
  EXPECT_EQ(script_->opens, 1);
  EXPECT_EQ(logs_, std::vector<std::string>{"Capture started (48000 Hz, 2 ch, interleaved)"});

  // 0.5 s of audio in 10 ms blocks, then 2 s of nothing.
  for (int i = 0; i < 50; ++i) {
    // 960 floats are 480 stereo sample pairs, which is 10 ms at 48000 Hz and matches the advance
    // below.
    ASSERT_TRUE(FakeSystemAudio::deliver(*script_, std::vector<float>(960, 0.25f)));
    loop_->advance(10ms);
  }
  const size_t with_audio = frames_.size();
  // Half a second makes five frames of 100 ms; asking for four leaves room for one that is still
  // being filled.
  EXPECT_GE(with_audio, 4u);
  loop_->advance(2s);
  // 2.5 s is 25 frames; padding keeps the stream within 200 ms of the clock.
  EXPECT_GE(frames_.size(), 23u);
  // The upper bound matters as much as the lower one: padding that ran ahead of the clock would
  // push later audio back.
  EXPECT_LE(frames_.size(), 25u);
  // A frame is 1600 mono samples, 100 ms at 16 kHz, although the source here is 48 kHz stereo.
  EXPECT_EQ(frames_.back(), std::vector<float>(1600, 0.0f));

  capture_.stop();
  EXPECT_FALSE(capture_.isRunning());
  EXPECT_EQ(logs_.back(), "Capture stopped");
  const size_t stopped_at = frames_.size();
  loop_->advance(1s);
  EXPECT_EQ(frames_.size(), stopped_at) << "no padding after stop";
  EXPECT_EQ(loop_->pendingTimers(), 0u);
}

TEST_F(CaptureTest, StartFailuresThrowTheirCaptureErrorAndLeaveNothingBehind) {
  struct Case {
    bool atOpen;
    Status failure;
    std::string code;
    std::string messageStart;
  };
  // The first case fails while opening and the other two while starting. A denied permission is
  // told with the capture's own wording, so the "refused" given here is not what the message
  // starts with.
  const Case cases[] = {
      {true, Status::failed("No audio output device found."), "device_error", "No audio output device found."},
      {false, Status::failed("Could not start system audio capture ('Timeout' (8))."), "device_error",
       "Could not start system audio capture ("},
      {false, Status::permissionDenied("refused"), "permission_denied", "The sound server refused access to system audio."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    (c.atOpen ? script_->openResults : script_->startResults).push_back(c.failure);
    const int closes = script_->closes;
    try {
      capture_.start();
      ADD_FAILURE() << "start() did not throw";
    } catch (const CaptureError& e) {
      EXPECT_EQ(e.code(), c.code);
      EXPECT_EQ(e.message().rfind(c.messageStart, 0), 0u) << e.message();
    }
    EXPECT_FALSE(capture_.isRunning());
    // The count must grow in each case, even when the open itself failed; how many closes one
    // failure takes is left free.
    EXPECT_GT(script_->closes, closes);
    EXPECT_EQ(loop_->pendingTimers(), 0u);
  }
  capture_.start();  // and it still starts afterwards
  EXPECT_TRUE(capture_.isRunning());
}

TEST_F(CaptureTest, ABurstOfOutputChangesAsksForOneRestartAfterTheLast) {
  // Without a rebuild, the requests are counted on their own and nothing else can ask for another.
  rebuildOnRestart_ = false;
  capture_.start();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(FakeSystemAudio::changeDefaultOutput(*script_));
    loop_->advance(100ms);
  }
  // The changes come at 0, 100 and 200 ms and the loop above ends at 300 ms, so this reaches 499
  // ms. Each change starts the 300 ms wait afresh, which puts the single request at 200 + 300 =
  // 500 ms.
  loop_->advance(199ms);
  EXPECT_TRUE(restarts_.empty());
  loop_->advance(1ms);
  EXPECT_EQ(restarts_, std::vector<platform::Duration>{500ms});
  loop_->advance(5s);
  EXPECT_EQ(restarts_.size(), 1u);
}

TEST_F(CaptureTest, RebuildFailingFiveTimesRetriesEverySecondThenGivesUpOnce) {
  capture_.start();
  // These are queued after start() so that its own open succeeds and the rebuilds meet the
  // failures.
  for (int i = 0; i < 5; ++i) script_->openResults.push_back(Status::failed("No audio output device found."));
  ASSERT_TRUE(FakeSystemAudio::changeDefaultOutput(*script_));
  loop_->advance(10s);
  // The first attempt follows the 300 ms wait, and each retry comes 1 s after the failure before
  // it. The fifth failure, at 4300 ms, ends the series, so the rest of the 10 s must add nothing.
  EXPECT_EQ(restarts_, (std::vector<platform::Duration>{300ms, 1300ms, 2300ms, 3300ms, 4300ms}));
  // Retries ask for a restart again but do not repeat the line that announces the change.
  EXPECT_EQ(logsStartingWith("Default output device changed; rebuilding the tap"), 1u);
  for (int n = 1; n <= 5; ++n)
    EXPECT_EQ(logsStartingWith("Rebuild failed (attempt " + std::to_string(n) +
                               " of 5): device(\"No audio output device found.\")"),
              1u);
  EXPECT_EQ(failures_, std::vector<std::string>{"System audio couldn't be reopened after the output device changed: "
                                                "No audio output device found."});
  EXPECT_FALSE(capture_.isRunning());
  EXPECT_EQ(loop_->pendingTimers(), 0u) << "pad timer stopped, no retry left";
  // Idle now: another change leads to a restart request that rebuild() ignores.
  const int opens = script_->opens;
  ASSERT_TRUE(FakeSystemAudio::changeDefaultOutput(*script_));
  loop_->advance(1s);
  EXPECT_EQ(script_->opens, opens);
}

TEST_F(CaptureTest, TheFinalFailureSaysWhatTheRebuildFollowed) {
  using platform::OutputChange;
  const std::string outputLog = "Default output device changed; rebuilding the tap";
  const std::string serverLog = "Sound server connection lost; rebuilding the tap";
  const std::string outputText = "System audio couldn't be reopened after the output device changed: Connection refused";
  const std::string serverText =
      "System audio couldn't be reopened after the connection to the sound server was lost: Connection refused";
  struct Notice {
    platform::Duration at;
    OutputChange change;
  };
  struct Case {
    const char* name;
    std::vector<Notice> notices;
    // References to the strings above rather than copies: the check after each run compares
    // addresses to learn which log line was expected.
    const std::string& log;
    const std::string& failure;
  };
  // In the third case both notices fall within one 300 ms wait, and the loss is what gets reported
  // although the output change came last. In the fourth the first attempt fails at 300 ms and the
  // loss arrives at 800 ms, before the retry: the log line was already written for the output, but
  // the final failure names the server.
  const Case cases[] = {
      {"the output changed", {{0ms, OutputChange::kDefaultOutput}}, outputLog, outputText},
      {"the server was lost", {{0ms, OutputChange::kServerLost}}, serverLog, serverText},
      {"the server was lost and its outputs went with it",
       {{0ms, OutputChange::kServerLost}, {100ms, OutputChange::kDefaultOutput}},
       serverLog,
       serverText},
      {"the server was lost while a rebuild after a change of output was retried",
       {{0ms, OutputChange::kDefaultOutput}, {800ms, OutputChange::kServerLost}},
       outputLog,
       serverText},
  };
  // Runs one whole cycle from start() to giving up on the shared capture_, so it clears what the
  // previous cycle recorded. A failed ASSERT leaves only this lambda, not the test.
  auto failFiveTimes = [&](const std::vector<Notice>& notices) {
    logs_.clear();
    failures_.clear();
    capture_.start();
    for (int i = 0; i < 5; ++i) script_->openResults.push_back(Status::failed("Connection refused"));
    platform::Duration now{0};
    for (const Notice& n : notices) {
      // Notice times count from the start of the cycle, so the loop advances by the difference: 0
      // and then 800 for the fourth case.
      loop_->advance(n.at - now);
      now = n.at;
      ASSERT_TRUE(FakeSystemAudio::changeDefaultOutput(*script_, n.change));
    }
    loop_->advance(10s);
    EXPECT_FALSE(capture_.isRunning());
    // Used up exactly: a second notice neither adds attempts nor takes any away.
    EXPECT_TRUE(script_->openResults.empty());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    failFiveTimes(c.notices);
    EXPECT_EQ(logsStartingWith(c.log), 1u);
    // The other line must be absent, so a cycle announces one cause only.
    EXPECT_EQ(logsStartingWith(&c.log == &outputLog ? serverLog : outputLog), 0u);
    EXPECT_EQ(failures_, std::vector<std::string>{c.failure});
  }
  // A loss noticed while idle leaves nothing to rebuild, and says nothing about a later
  // change of output.
  ASSERT_TRUE(FakeSystemAudio::changeDefaultOutput(*script_, OutputChange::kServerLost));
  loop_->advance(1s);
  // The loss above came while the capture was stopped; if it were remembered, this cycle would end
  // with the server text.
  failFiveTimes({{0ms, OutputChange::kDefaultOutput}});
  EXPECT_EQ(failures_, std::vector<std::string>{outputText});
}

TEST_F(CaptureTest, StopDuringAScheduledRetryMakesTheRetryHarmless) {
  capture_.start();
  script_->openResults.push_back(Status::failed("No audio output device found."));
  ASSERT_TRUE(FakeSystemAudio::changeDefaultOutput(*script_));
  loop_->advance(300ms);
  // One open from start() and one from the rebuild that failed at 300 ms. Its retry is now due at
  // 1300 ms, within the 2 s that follow stop().
  ASSERT_EQ(script_->opens, 2);
  capture_.stop();
  loop_->advance(2s);
  EXPECT_EQ(restarts_.size(), 2u);  // the retry still asks ...
  EXPECT_EQ(script_->opens, 2);     // ... and rebuild() returns at once
  EXPECT_FALSE(capture_.isRunning());
  EXPECT_TRUE(failures_.empty());
}

TEST_F(CaptureTest, DeviceChangeInTheMiddleOfAFrameLosesNoCapturedSamples) {
  // 16 kHz input already has the output rate, while 48 kHz has to be resampled by a factor of 3,
  // so both paths through a rebuild are covered.
  for (const double rate : {16000.0, 48000.0}) {
    SCOPED_TRACE(rate);
    script_->format = {rate, 1, true};
    frames_.clear();
    capture_.start();
    // A ramp, so that a lost or repeated sample shows; 1000 samples at 16 kHz before the
    // change and 600 after it make exactly one frame (with the converter's delay covered).
    const int factor = static_cast<int>(rate / 16000);
    auto ramp = [&](int from, int count) {
      std::vector<float> v(static_cast<size_t>(count * factor));
      // Values go up by 1e-5 for each input sample and carry on across calls: at 48 kHz ramp(1000,
      // ...) starts at index 3000, just where ramp(0, 1000) ended.
      for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(from * factor + static_cast<int>(i)) * 1e-5f;
      return v;
    };
    ASSERT_TRUE(FakeSystemAudio::deliver(*script_, ramp(0, 1000)));
    loop_->runUntilIdle();
    capture_.rebuild();  // the owner's answer to a change of output
    ASSERT_TRUE(capture_.isRunning());
    EXPECT_EQ(logs_.back(), "Capture rebuilt (" + std::to_string(static_cast<int>(rate)) + " Hz)");
    // At 48 kHz 1000 more output samples' worth is sent to push the converter's held samples out.
    // That makes 2600 in all, still short of the 3200 that a second frame would need.
    ASSERT_TRUE(FakeSystemAudio::deliver(*script_, ramp(1000, 600 + (factor > 1 ? 1000 : 0))));
    loop_->runUntilIdle();
    ASSERT_EQ(frames_.size(), 1u);
    // Unconverted samples must match one by one. Resampled ones are judged by their step, 3 inputs
    // of 1e-5 each, and the frame's first and last 100 samples are left out.
    if (factor == 1) {
      for (int i = 0; i < 1600; ++i) ASSERT_FLOAT_EQ(frames_[0][i], static_cast<float>(i) * 1e-5f) << i;
    } else {
      // Resampled: the ramp reaches the frame's end without a jump where the change was.
      for (int i = 100; i < 1500; ++i) ASSERT_NEAR(frames_[0][i] - frames_[0][i - 1], 3e-5f, 3e-6f) << i;
    }
    capture_.stop();
  }
}


// The recording's thread converts and cuts, the capture queue hands frames over: both run
// for real here, with a ramp that shows every lost, repeated or reordered sample.
TEST(CaptureThreads, FramesCutOnTheRecordingThreadArriveWholeInOrderThenSilencePadsOnceItStops) {
  // This loop is never advanced; the capture queue below is a real one, so the silence at the end
  // comes in real time.
  ManualLoop main;
  auto queue = std::make_shared<platform::SerialQueue>("com.quillet.test.capture");
  auto script = std::make_shared<FakeSystemAudio::Script>();
  script->format = {16000, 1, true};
  SystemAudioCapture capture(main, std::make_unique<FakeSystemAudio>(script), queue);
  std::mutex mu;
  std::vector<std::vector<float>> frames;
  std::vector<float> levels;
  bool offQueue = false;
  capture.onLevel = [&](float level) {
    std::lock_guard lock(mu);
    // Callbacks only gather evidence into a flag that stays set; the test's thread checks it after
    // stop().
    offQueue |= !queue->isCurrent();
    levels.push_back(level);
  };
  capture.onFrame = [&](const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(mu);
    // When a frame arrives its own level must already be stored, so the first frame sees one level
    // and no frames.
    offQueue |= !queue->isCurrent() || levels.size() != frames.size() + 1;
    std::vector<float> f(bytes.size() / 4);
    std::memcpy(f.data(), bytes.data(), bytes.size());
    frames.push_back(std::move(f));
  };
  capture.start();
  // Six frames' worth in blocks of odd sizes that never line up with a frame.
  constexpr int kFrames = 6;
  std::thread recorder([&] {
    int next = 0;
    while (next < kFrames * 1600) {
      // 9600 samples make 28 blocks of 333 and a last one of 276.
      const int n = std::min(333, kFrames * 1600 - next);
      std::vector<float> block(static_cast<size_t>(n));
      // Counting from 1 keeps zero out of the ramp, so no recorded sample can pass for padding.
      for (int i = 0; i < n; ++i) block[i] = static_cast<float>(next + i + 1) * 1e-5f;
      ASSERT_TRUE(FakeSystemAudio::deliver(*script, std::move(block)));
      next += n;
    }
  });
  recorder.join();
  // Nothing more arrives: after 250 ms of quiet, silence follows the audio.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Waits for one frame beyond the six. The deadline turns missing silence into a failed check
  // below instead of a hang.
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (frames.size() > kFrames || std::chrono::steady_clock::now() > deadline) break;
    }
    // The lock is released before sleeping, or the callbacks could not store anything meanwhile.
    std::this_thread::sleep_for(10ms);
  }
  capture.stop();
  std::lock_guard lock(mu);
  EXPECT_FALSE(offQueue) << "levels and frames come on the capture queue, each level before its frame";
  ASSERT_GT(frames.size(), static_cast<size_t>(kFrames)) << "no silence after the audio stopped";
  for (int f = 0; f < kFrames; ++f) {
    ASSERT_EQ(frames[f].size(), 1600u);
    for (int i = 0; i < 1600; ++i)
      ASSERT_EQ(frames[f][i], static_cast<float>(f * 1600 + i + 1) * 1e-5f) << "frame " << f << " sample " << i;
  }
  // Six frames' worth fills whole frames exactly, so the padding starts on a frame boundary and no
  // frame mixes audio with silence.
  for (size_t f = kFrames; f < frames.size(); ++f) EXPECT_EQ(frames[f], std::vector<float>(1600, 0.0f)) << f;
  EXPECT_EQ(levels.size(), frames.size());
}

}  // namespace
}  // namespace quillet::audiokit
