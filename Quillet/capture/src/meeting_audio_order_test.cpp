// The system audio ("them") keeps its order with the steps that belong to its stream (a
// meeting's kept audio beginning and ending, the pause's second of silence, a takeover's
// stop, the feeding of held audio) while the page queue is busy with a large page chunk or
// a slow disk, and the capture runs on its own thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "testing/engine_test_support.h"
#include "testing/meeting_audio_test_support.h"

namespace quillet {
namespace {

using namespace std::chrono_literals;
using testing::CaptureRig;
using testing::FakePage;
using testing::QueueHold;

constexpr char kFirst[] = "0b0c5a2e-3f4d-4c1b-9a7e-2d1f0c9b8a7e";
constexpr char kSecond[] = "6f1d2c3b-4a59-4e68-8d7c-1b2a3f4e5d6c";

std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct ThemOrderTest : ::testing::Test {
  CaptureRig r;
  FakePage a{r.loop, r.coordinator};
  FakePage b{r.loop, r.coordinator};

  ThemOrderTest() { r.settle(); }

  testing::Answer ask(FakePage& page, const std::string& type, Object payload = {}) {
    auto answer = page.request(type, std::move(payload));
    r.settle();
    return answer;
  }
  // Page `p` owns a running capture whose frames go to the engine, with "them" open or not.
  void capture(FakePage& p, bool openThem) {
    ASSERT_TRUE(ask(p, "audio.start", {{"frames", false}}).ok());
    if (openThem) {
      ASSERT_TRUE(ask(p, "transcribe.start", {{"stream", "them"}}).ok());
    }
  }
  // A request or event while the page queue may be held: only the main loop runs.
  testing::Answer send(FakePage& page, const std::string& type, Object payload = {}) {
    auto answer = page.request(type, std::move(payload));
    r.loop.runUntilIdle();
    return answer;
  }
  void event(FakePage& page, const std::string& type, Object payload = {}) {
    page.event(type, std::move(payload));
    r.loop.runUntilIdle();
  }
  // The kept "them" audio of `meeting` is `expected`, within the kept 16-bit precision.
  void expectKept(const char* meeting, const std::vector<float>& expected) {
    std::vector<float> kept;
    r.coordinator->kept().read(meeting, "them", 0, 16000, [&](const std::vector<float>& v) {
      kept.insert(kept.end(), v.begin(), v.end());
      return true;
    });
    ASSERT_EQ(kept.size(), expected.size()) << meeting;
    for (std::size_t i = 0; i < kept.size(); ++i) ASSERT_NEAR(kept[i], expected[i], 1e-4f) << meeting << " at " << i;
  }
};

// The second of silence used to wait on the page queue while the audio after a quick resume
// went from the capture thread straight on: it reached the engine and the kept file before
// the silence, which then landed mid-speech and moved every later time by a second.
TEST_F(ThemOrderTest, ThePausesSilenceComesBeforeTheAudioAfterAQuickResume) {
  capture(a, true);
  a.event("audio.keep", {{"meeting", kFirst}});
  r.settle();
  const auto before = CaptureRig::ramp(1600, 0.1f);
  r.play(before);
  QueueHold busy(*r.pageQueue);
  event(a, "transcribe.pause");
  event(a, "transcribe.resume");
  const auto after = CaptureRig::ramp(3200, 0.3f);
  r.deliver(after);
  busy.release();
  r.settle();
  const auto expected = joined({before, std::vector<float>(16000, 0.0f), after});
  EXPECT_EQ(r.streaming->fed("them"), expected);
  expectKept(kFirst, expected);
}

// A meeting's kept audio used to begin on the page queue while the system audio went
// straight to the store: what the capture heard after "audio.keep" could miss the meeting.
TEST_F(ThemOrderTest, TheFirstFramesAfterKeepingAMeetingAreKept) {
  capture(a, true);
  QueueHold busy(*r.pageQueue);
  event(a, "audio.keep", {{"meeting", kFirst}});
  const auto first = CaptureRig::ramp(3200, 0.2f);
  r.deliver(first);
  busy.release();
  r.settle();
  EXPECT_EQ(r.streaming->fed("them"), first);
  expectKept(kFirst, first);
}

// A takeover ends the former owner's kept meeting on the page queue. The new owner's system
// audio used to reach the store past that order: straight from the capture thread while
// the former meeting was still open (into the other page's files), or fed from the held
// audio on the main loop before the new meeting had begun (dropped from it).
struct TakeoverOrderTest : ThemOrderTest {
  void takeOverWhileBusy(bool busyBeforeTakeover) {
    capture(a, true);
    a.event("audio.keep", {{"meeting", kFirst}});
    r.settle();
    const auto before = CaptureRig::ramp(1600, 0.1f);
    r.play(before);

    std::optional<QueueHold> busy;
    if (busyBeforeTakeover) busy.emplace(*r.pageQueue);
    auto started = send(b, "audio.start", {{"frames", false}});
    if (!busyBeforeTakeover) {
      r.settle();
      busy.emplace(*r.pageQueue);
    }
    ASSERT_TRUE(started.ok());
    event(b, "audio.keep", {{"meeting", kSecond}});
    const auto after = CaptureRig::ramp(3200, 0.5f);
    r.deliver(after);
    auto opened = send(b, "transcribe.start", {{"stream", "them"}});
    busy->release();
    r.settle();
    EXPECT_TRUE(opened.ok());
    EXPECT_EQ(r.streaming->fed("them"), joined({before, after}));
    expectKept(kFirst, before);
    expectKept(kSecond, after);
  }
};

TEST_F(TakeoverOrderTest, TheNewOwnersAudioStaysOutOfTheFormerMeeting) { takeOverWhileBusy(true); }

TEST_F(TakeoverOrderTest, TheNewOwnersHeldAudioIsKeptInItsNewMeeting) { takeOverWhileBusy(false); }

// The held system audio used to be fed, and written to the kept audio, on the main loop when
// "them" opened: a kept file that could not be written froze the window until the disk came
// back. Here the kept "them" file cannot be opened until someone reads it (a named pipe).
// A thread beside the test lets the disk come back once the window has answered, or after a
// generous wait if it never does.
TEST_F(ThemOrderTest, AStalledDiskNeverHoldsUpTheWindowWhenThemOpens) {
  testing::Watchdog watchdog(std::chrono::seconds(120), "held system audio on a stalled disk");
  capture(a, false);
  const auto stalled = r.dir / "Meetings" / kFirst / "them.pcm";
  std::filesystem::create_directories(stalled.parent_path());
  ASSERT_EQ(::mkfifo(stalled.c_str(), 0600), 0);
  a.event("audio.keep", {{"meeting", kFirst}});
  r.settle();
  const auto held = CaptureRig::ramp(3200, 0.1f);
  r.play(held);
  ASSERT_EQ(r.coordinator->heldSamples(), held.size());

  std::promise<void> windowAnswered;
  std::atomic<bool> gaveUp{false};
  int reader = -1;
  std::thread disk([&, answered = windowAnswered.get_future()] {
    if (answered.wait_for(30s) != std::future_status::ready) gaveUp = true;
    reader = ::open(stalled.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  });
  auto opened = send(a, "transcribe.start", {{"stream", "them"}});
  auto output = send(a, "audio.output");
  const bool answeredMeanwhile = output.answered() && !opened.answered();
  windowAnswered.set_value();
  disk.join();
  EXPECT_TRUE(answeredMeanwhile);
  EXPECT_FALSE(gaveUp) << "the window waited for the disk";
  ASSERT_GE(reader, 0);
  r.settle();
  EXPECT_TRUE(opened.ok());
  EXPECT_EQ(r.streaming->fed("them"), held);
  ::close(reader);
}

}  // namespace
}  // namespace quillet
