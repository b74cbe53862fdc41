// The capture coordinator driven headless by pages over the real bridge: ownership and
// takeovers, the explanation rule, preparation, streams, page and system audio, held audio,
// pauses, frames, stops and replays.
#include "quillet/capture/meeting_audio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <map>
#include <thread>

#include "quillet/base/preferences.h"
#include "quillet/pcm_codec.h"
#include "testing/engine_test_support.h"
#include "testing/meeting_audio_test_support.h"

namespace quillet {
namespace {

using namespace std::chrono_literals;
using testing::CaptureRig;
using testing::FakePage;

constexpr char kMeeting[] = "0b0c5a2e-3f4d-4c1b-9a7e-2d1f0c9b8a7e";

struct CoordinatorTest : ::testing::Test {
  CaptureRig r;
  FakePage a{r.loop, r.coordinator};
  FakePage b{r.loop, r.coordinator};

  CoordinatorTest() {
    r.settle();
    EXPECT_TRUE(a.host.connected());
    EXPECT_TRUE(b.host.connected());
  }
  testing::Answer ask(FakePage& page, const std::string& type, Object payload = {}) {
    auto answer = page.request(type, std::move(payload));
    r.settle();
    return answer;
  }
  // Page `p` owns a running capture whose frames go to the engine, with "them" open.
  void capture(FakePage& p, bool openThem = true) {
    auto started = ask(p, "audio.start", {{"frames", false}});
    ASSERT_TRUE(started.ok()) << started.raw->json.value_or("no answer");
    if (openThem) {
      ASSERT_TRUE(ask(p, "transcribe.start", {{"stream", "them"}}).ok());
    }
  }
  void installModels() { r.install(testing::smallSet(), r.store->config().root); }
};

TEST_F(CoordinatorTest, AudioStartFromAnotherPageTakesOverOnlyARunningCapture) {
  capture(a);
  a.event("audio.keep", {{"meeting", kMeeting}});
  r.settle();
  a.take();
  ASSERT_TRUE(ask(b, "audio.start").ok());
  auto errors = a.taken("audio.error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (Object{{"stream", "them"}, {"code", "taken_over"},
                               {"message", "Another Quillet window started capturing."}}));
  EXPECT_EQ(r.coordinator->owner(), &b.host);
  EXPECT_FALSE(r.streaming->hasStream("them"));        // drained
  EXPECT_EQ(r.coordinator->kept().current(), std::nullopt);  // kept files closed

  // Without running system audio the next page takes over silently.
  ASSERT_TRUE(ask(b, "audio.stop").ok());
  r.settle();
  ASSERT_TRUE(ask(a, "audio.start").ok());
  EXPECT_TRUE(b.taken("audio.error").empty());
  EXPECT_EQ(r.coordinator->owner(), &a.host);
}

TEST_F(CoordinatorTest, PrepareFromAnotherPageTakesOverARunningCaptureFirst) {
  installModels();
  capture(a);
  a.event("audio.keep", {{"meeting", kMeeting}});
  r.settle();
  a.take();
  auto answer = ask(b, "transcribe.prepare");
  EXPECT_EQ(a.taken("audio.error").size(), 1u);
  EXPECT_EQ(r.coordinator->owner(), &b.host);
  EXPECT_EQ(r.coordinator->kept().current(), std::nullopt);
  ASSERT_EQ(r.prepares.size(), 1u);
  r.prepares[0].done(nullptr, false);
  r.settle();
  EXPECT_TRUE(answer.ok());
  // Lines of the new owner's stream reach the new owner only.
  ASSERT_TRUE(ask(b, "transcribe.start", {{"stream", "me"}}).ok());
  r.streaming->emit("me", "hello");
  r.settle();
  EXPECT_TRUE(a.taken("transcribe.line").empty());
  EXPECT_EQ(b.taken("transcribe.line").size(), 1u);
}

// A meeting of the page's own microphone only (no system audio) used to pass to another
// page without a word: the owner's audio was dropped from then on and its streams kept
// running for the new owner.
TEST_F(CoordinatorTest, AMicrophoneOnlyMeetingIsTakenOverLikeOneWithSystemAudio) {
  installModels();
  for (const char* request : {"transcribe.prepare", "audio.start"}) {
    SCOPED_TRACE(request);
    auto prepared = ask(a, "transcribe.prepare");
    ASSERT_FALSE(r.prepares.empty());
    r.prepares.back().done(nullptr, false);
    r.settle();
    ASSERT_TRUE(prepared.ok());
    ASSERT_TRUE(ask(a, "transcribe.start", {{"stream", "me"}}).ok());
    ASSERT_FALSE(r.coordinator->capturingSystemAudio());
    a.take();
    auto taking = ask(b, request, {{"frames", false}});
    EXPECT_EQ(a.taken("audio.error"), (std::vector<Object>{{{"stream", "them"}, {"code", "taken_over"},
                                                            {"message", "Another Quillet window started capturing."}}}));
    EXPECT_FALSE(r.streaming->hasStream("me"));  // drained
    EXPECT_EQ(r.coordinator->owner(), &b.host);
    if (!r.prepares.empty() && !taking.answered()) r.prepares.back().done(nullptr, false);
    ASSERT_TRUE(ask(b, "audio.stop").ok());
    // Without a meeting running, the capture passes back silently.
    r.settle();
    b.take();
  }
}

TEST_F(CoordinatorTest, TheExplanationShowsOncePerUserAndOnlyWithoutPermission) {
  r.permission->now = CapturePermission::Status::authorized;
  ASSERT_TRUE(ask(a, "audio.start").ok());
  EXPECT_TRUE(r.alerts.shown.empty());
  ASSERT_TRUE(ask(a, "audio.stop").ok());

  r.permission->now = CapturePermission::Status::unknown;
  auto answer = ask(a, "audio.start");
  ASSERT_EQ(r.alerts.shown.size(), 1u);
  EXPECT_FALSE(answer.answered());  // capture starts when the alert ends
  EXPECT_TRUE(r.defaults->boolValue(pref::explainedSystemAudio).value_or(false));
  const auto& alert = r.alerts.shown.front().alert;
  EXPECT_EQ(alert.message, "Hear the other people in the meeting");
  EXPECT_EQ(alert.buttons.size(), 1u);
  EXPECT_EQ(alert.buttons[0].title, "Continue");
  EXPECT_EQ(alert.informative.find("Nothing is recorded or stored"), std::string::npos);
  EXPECT_NE(alert.informative.find("kept only for the meetings you choose to keep"), std::string::npos);
  r.alerts.press(0);
  r.settle();
  EXPECT_TRUE(answer.ok());
  ASSERT_TRUE(ask(a, "audio.start").ok());
  EXPECT_TRUE(r.alerts.shown.empty());
}

TEST_F(CoordinatorTest, PrepareChecksItsModelAndReportsProgressToThePage) {
  // Nothing installed and no base: bad_request.
  EXPECT_EQ(ask(a, "transcribe.prepare").error(), "bad_request");
  EXPECT_TRUE(r.prepares.empty());

  installModels();
  auto answer = ask(a, "transcribe.prepare",
                    {{"streams", Array{Object{{"speakers", true}}, Object{{"speakers", "yes"}}, 3}},
                     {"speechChoice", true}, {"model", "small_streaming"}});
  ASSERT_EQ(r.prepares.size(), 1u);
  EXPECT_EQ(r.prepares[0].modes, (std::set<bool>{false, true}));
  EXPECT_EQ(r.prepares[0].set.id, "small_streaming");
  r.prepares[0].progress("load", 0.5);
  r.prepares[0].done(nullptr, true);
  r.settle();
  EXPECT_EQ(a.taken("transcribe.progress"), (std::vector<Object>{{{"phase", "load"}, {"fraction", 0.5}}}));
  EXPECT_EQ(to_json_text(answer.payload()),
            to_json_text(Object{{"ok", true}, {"modelWasReady", true}, {"speakersAvailable", true},
                                {"model", "small_streaming"}, {"fellBack", false}}));

  // An empty streams list prepares without speakers; a failed load answers model_error.
  auto failed = ask(a, "transcribe.prepare", {{"streams", Array{}}});
  EXPECT_EQ(r.prepares[1].modes, (std::set<bool>{false}));
  r.prepares[1].done(std::make_exception_ptr(std::runtime_error("broken model")), false);
  r.settle();
  EXPECT_EQ(failed.error(), "model_error:broken model");
  EXPECT_EQ(r.logged().back(), "Speech model load failed: broken model");
}

TEST_F(CoordinatorTest, StreamRequestsCheckTheirPageAndStream) {
  capture(a, false);
  EXPECT_EQ(ask(a, "transcribe.start", {{"stream", "mic"}}).error(), "bad_request");
  EXPECT_EQ(ask(a, "transcribe.start", {{"stream", 7}}).error(), "bad_request");
  EXPECT_EQ(ask(b, "transcribe.start", {{"stream", "me"}}).error(), "bad_request");
  r.streaming->startError = "The speech model isn't loaded";
  EXPECT_EQ(ask(a, "transcribe.start", {{"stream", "me"}}).error(), "stream_error:The speech model isn't loaded");
  r.streaming->startError.reset();
  EXPECT_TRUE(ask(a, "transcribe.start", {{"stream", "me"}}).ok());
  EXPECT_TRUE(r.coordinator->isTranscribing());

  // Stop: at once for a stream nobody has open, after the engine finished otherwise; from
  // a page that does not own the capture, at once and without touching its streams.
  EXPECT_TRUE(ask(a, "transcribe.stop", {{"stream", "room"}}).ok());
  EXPECT_EQ(ask(a, "transcribe.stop").error(), "bad_request");
  EXPECT_TRUE(ask(b, "transcribe.stop", {{"stream", "me"}}).ok());
  EXPECT_TRUE(r.streaming->hasStream("me"));
  r.streaming->holdFinishes = true;
  auto stop = ask(a, "transcribe.stop", {{"stream", "me"}});
  EXPECT_FALSE(stop.answered());
  r.streaming->releaseFinishes();
  r.settle();
  EXPECT_TRUE(stop.ok());

  // Other requests: output kind, model removal while a stream is open, and a non-owner's
  // audio.stop which leaves the capture running.
  EXPECT_EQ(ask(a, "audio.output").payload(), (Object{{"kind", "speakers"}, {"headphones", false}}));
  ASSERT_TRUE(ask(a, "transcribe.start", {{"stream", "room"}}).ok());
  EXPECT_EQ(ask(a, "speech.remove", {{"model", "small_streaming"}}).error(), "busy");
  EXPECT_EQ(r.streaming->stopAlls, 0);
  EXPECT_TRUE(ask(b, "audio.stop").ok());
  r.settle();
  EXPECT_EQ(r.audio->closes, 0);
  EXPECT_FALSE(ask(a, "no.such.request").ok());
}

TEST_F(CoordinatorTest, PageAudioRules) {
  capture(a, false);
  ASSERT_TRUE(ask(a, "transcribe.start", {{"stream", "me"}}).ok());
  a.event("audio.keep", {{"meeting", kMeeting}});
  const auto b64 = [](size_t n) { return PCMCodec::encode(std::vector<float>(n, 0.25f)); };
  struct Case {
    const char* name;
    FakePage* page;
    Object payload;
    size_t fed;
  } cases[] = {
      {"80000 samples pass", &a, {{"stream", "me"}, {"b64", b64(80000)}}, 80000},
      {"80001 are dropped", &a, {{"stream", "me"}, {"b64", b64(80001)}}, 0},
      {"system audio never comes from the page", &a, {{"stream", "them"}, {"b64", b64(10)}}, 0},
      {"invalid base64", &a, {{"stream", "me"}, {"b64", "abc"}}, 0},
      {"mistyped b64", &a, {{"stream", "me"}, {"b64", 5}}, 0},
      {"far too long a text", &a, {{"stream", "me"}, {"b64", std::string(600000, 'A')}}, 0},
      {"not the owner", &b, {{"stream", "me"}, {"b64", b64(10)}}, 0},
  };
  for (const auto& c : cases) {
    const size_t before = r.streaming->fed("me").size();
    c.page->event("transcribe.audio", c.payload);
    r.settle();
    EXPECT_EQ(r.streaming->fed("me").size() - before, c.fed) << c.name;
  }
  // NaN samples reach the engine as they are and the kept audio as silence.
  a.event("transcribe.audio", {{"stream", "me"}, {"b64", PCMCodec::encode(std::vector<float>(4, NAN))}});
  r.settle();
  EXPECT_EQ(r.coordinator->kept().samples(kMeeting, "me"), 80004);
  std::vector<float> tail;
  r.coordinator->kept().read(kMeeting, "me", 80000, 16, [&](const std::vector<float>& v) {
    tail = v;
    return true;
  });
  EXPECT_EQ(tail, std::vector<float>(4, 0.0f));
  r.streaming->onError(std::string("me"), "Invalid argument");
  r.settle();
  EXPECT_EQ(a.taken("transcribe.error"), (std::vector<Object>{{{"message", "Invalid argument"}, {"stream", "me"}}}));
}

TEST_F(CoordinatorTest, HeldSystemAudioReachesEngineAndKeptAudioOnceInCaptureOrder) {
  capture(a, false);
  a.event("audio.keep", {{"meeting", kMeeting}});
  r.settle();
  const auto first = CaptureRig::ramp(16000, 0.1f);  // ten frames before the stream opens
  r.play(first);
  EXPECT_EQ(r.coordinator->heldSamples(), 16000u);
  EXPECT_TRUE(r.streaming->fed("them").empty());
  ASSERT_TRUE(ask(a, "transcribe.start", {{"stream", "them"}}).ok());
  EXPECT_EQ(r.coordinator->heldSamples(), 0u);
  const auto second = CaptureRig::ramp(3200, 0.3f);
  r.play(second);
  auto expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(r.streaming->fed("them"), expected);
  EXPECT_EQ(r.coordinator->kept().samples(kMeeting, "them"), 19200);

  // The stream closes: frames are held again, and fed when it reopens.
  ASSERT_TRUE(ask(a, "transcribe.stop", {{"stream", "them"}}).ok());
  r.play(CaptureRig::ramp(1600, 0.5f));
  EXPECT_EQ(r.coordinator->heldSamples(), 1600u);
  ASSERT_TRUE(ask(a, "transcribe.start", {{"stream", "them"}}).ok());
  EXPECT_EQ(r.streaming->fed("them").size(), 19200u + 1600u);
  EXPECT_EQ(r.coordinator->kept().samples(kMeeting, "them"), 19200 + 1600);
  const auto levels = a.taken("audio.levels");
  EXPECT_FALSE(levels.empty());
}

// A frame that checked the "them" stream just before it opened, and was held only after the
// held audio had been fed, used to turn feeding off for good: it and every later frame were
// held until the buffer dropped them, and neither the engine nor the kept audio heard more.
TEST_F(CoordinatorTest, SystemAudioLostForTheMeetingWhenAFrameCrossesTheFlush) {
  capture(a, false);
  a.event("audio.keep", {{"meeting", kMeeting}});
  r.settle();
  std::vector<float> expected = CaptureRig::ramp(3200, 0.1f);  // held before the stream opens
  r.play(expected);
  // The next frame stops at its check while the stream opens and the held audio is fed.
  r.atThemCheck.arm();
  const auto crossing = CaptureRig::ramp(1600, 0.2f);
  ASSERT_TRUE(platform::testing::FakeSystemAudio::deliver(*r.audio, crossing));
  ASSERT_TRUE(r.atThemCheck.waitArrived());
  ASSERT_TRUE(ask(a, "transcribe.start", {{"stream", "them"}}).ok());
  r.atThemCheck.release();
  const auto after = CaptureRig::ramp(4800, 0.3f);
  r.play(after);
  expected.insert(expected.end(), crossing.begin(), crossing.end());
  expected.insert(expected.end(), after.begin(), after.end());
  EXPECT_EQ(r.streaming->fed("them"), expected);
  EXPECT_EQ(r.coordinator->kept().samples(kMeeting, "them"), static_cast<std::int64_t>(expected.size()));
  EXPECT_EQ(r.coordinator->heldSamples(), 0u);
}

// The same with the capture running free: frames keep coming on the capture thread while
// the "them" stream opens and its held audio is fed on the main loop; each frame reaches
// the engine and the kept audio once, in capture order.
TEST_F(CoordinatorTest, SystemAudioCapturedWhileTheStreamOpensArrivesOnceInOrder) {
  capture(a, false);
  a.event("audio.keep", {{"meeting", kMeeting}});
  r.settle();
  constexpr int kBlocks = 300;
  std::vector<float> played;
  for (int i = 0; i < kBlocks; ++i) {
    const auto block = CaptureRig::ramp(1600, static_cast<float>(i));
    played.insert(played.end(), block.begin(), block.end());
  }
  std::atomic<int> delivered{0};
  std::thread capture([&] {
    for (int i = 0; i < kBlocks; ++i) {
      EXPECT_TRUE(platform::testing::FakeSystemAudio::deliver(
          *r.audio, std::vector<float>(played.begin() + i * 1600, played.begin() + (i + 1) * 1600)));
      ++delivered;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  while (delivered < kBlocks / 3) std::this_thread::yield();
  EXPECT_TRUE(ask(a, "transcribe.start", {{"stream", "them"}}).ok());
  capture.join();
  r.captureQueue->settle();
  r.settle();
  EXPECT_EQ(r.streaming->fed("them"), played);
  EXPECT_EQ(r.coordinator->kept().samples(kMeeting, "them"), static_cast<std::int64_t>(played.size()));
  EXPECT_EQ(r.coordinator->heldSamples(), 0u);
}

// The page's audio used to be decoded and written to the kept audio on the main loop, so a
// disk that stalled held up the window. Here the kept file cannot be opened until someone
// reads it (a named pipe): the window goes on answering meanwhile, and once the disk is
// back the audio reaches the engine, and then the next meeting's kept audio, in the order
// the page sent it.
TEST_F(CoordinatorTest, AStalledDiskHoldsUpThePageAudioButNeverTheWindow) {
  testing::Watchdog watchdog(std::chrono::seconds(60), "page audio on a stalled disk");
  capture(a, false);
  ASSERT_TRUE(ask(a, "transcribe.start", {{"stream", "me"}}).ok());
  ASSERT_TRUE(ask(a, "transcribe.start", {{"stream", "room"}}).ok());
  const auto stalled = r.dir / "Meetings" / kMeeting / "me.pcm";
  std::filesystem::create_directories(stalled.parent_path());
  ASSERT_EQ(::mkfifo(stalled.c_str(), 0600), 0);
  // Chunks for "me" and "room" in turn, each sample different.
  std::map<std::string, std::vector<float>> sent;
  auto send = [&](int chunks) {
    for (int i = 0; i < chunks; ++i) {
      const std::string stream = i % 2 ? "room" : "me";
      const auto chunk = CaptureRig::ramp(1600, static_cast<float>(sent[stream].size()) * 1e-6f);
      sent[stream].insert(sent[stream].end(), chunk.begin(), chunk.end());
      a.event("transcribe.audio", {{"stream", stream}, {"b64", PCMCodec::encode(chunk)}});
    }
  };
  a.event("audio.keep", {{"meeting", kMeeting}});
  send(20);
  r.loop.runUntilIdle();  // not settle(): the page queue is stuck
  auto output = a.request("audio.output");
  r.loop.runUntilIdle();
  EXPECT_TRUE(output.ok());
  EXPECT_TRUE(r.streaming->fed("me").empty());

  const int reader = ::open(stalled.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  r.settle();
  EXPECT_EQ(r.streaming->fed("me"), sent["me"]);
  EXPECT_EQ(r.streaming->fed("room"), sent["room"]);
  ::close(reader);

  constexpr char kNext[] = "6f1d2c3b-4a59-4e68-8d7c-1b2a3f4e5d6c";
  a.event("audio.keep", {{"meeting", kNext}});
  sent.clear();
  send(6);
  r.settle();
  std::vector<float> kept;
  r.coordinator->kept().read(kNext, "me", 0, 16000, [&](const std::vector<float>& v) {
    kept.insert(kept.end(), v.begin(), v.end());
    return true;
  });
  ASSERT_EQ(kept.size(), sent["me"].size());
  for (std::size_t i = 0; i < kept.size(); ++i) ASSERT_NEAR(kept[i], sent["me"][i], 1e-4f) << i;
}

TEST_F(CoordinatorTest, HeldAudioKeepsTheNewestTwentyMinutes) {
  capture(a, false);
  for (int second = 0; second < 25 * 60; ++second) r.play(std::vector<float>(16000, 0.01f));
  EXPECT_EQ(r.coordinator->heldSamples(), MeetingAudio::kMaxHeld);
}

TEST_F(CoordinatorTest, PauseAddsOneSecondOfSilenceAndStopsSystemAudioButNotLevels) {
  capture(a);
  a.event("audio.keep", {{"meeting", kMeeting}});
  a.event("transcribe.pause");
  a.event("transcribe.pause");
  r.settle();
  EXPECT_EQ(r.streaming->fed("them"), std::vector<float>(16000, 0.0f));
  a.take();
  for (int i = 0; i < 5; ++i) {
    r.play(std::vector<float>(1600, 0.2f));
    r.loop.advance(100ms);
  }
  EXPECT_EQ(r.streaming->fed("them").size(), 16000u);
  EXPECT_EQ(r.coordinator->heldSamples(), 0u);
  EXPECT_GE(a.taken("audio.levels").size(), 4u);
  a.event("transcribe.resume");
  a.event("transcribe.pause");
  r.settle();
  EXPECT_EQ(r.streaming->fed("them").size(), 32000u);
  EXPECT_EQ(r.coordinator->kept().samples(kMeeting, "them"), 32000);
}

TEST_F(CoordinatorTest, FramesToThePageGoNowhereElse) {
  ASSERT_TRUE(ask(a, "audio.start").ok());  // "frames" absent: to the page
  ASSERT_TRUE(ask(a, "transcribe.start", {{"stream", "them"}}).ok());
  const auto samples = CaptureRig::ramp(1600, 0.1f);
  r.play(samples);
  auto events = a.take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "audio.frame");
  EXPECT_EQ(PCMCodec::decode(read_string(events[0].second, "b64").value_or("")), samples);
  EXPECT_TRUE(r.streaming->fed("them").empty());
}

TEST_F(CoordinatorTest, StopDrainsQuietlyAndAStartWaitsThenRechecksItsPage) {
  capture(a);
  r.streaming->holdFinishes = true;
  r.coordinator->stop();
  r.streaming->emit("them", "drained line");
  r.settle();
  EXPECT_TRUE(a.taken("transcribe.line").empty());

  // Both pages start again during the drain; b takes ownership before it ends.
  ASSERT_TRUE(ask(a, "audio.start", {{"frames", false}}).ok());
  auto waiting = ask(a, "transcribe.start", {{"stream", "me"}});
  EXPECT_FALSE(waiting.answered());
  ASSERT_TRUE(ask(a, "audio.stop").ok());
  ASSERT_TRUE(ask(b, "audio.start", {{"frames", false}}).ok());
  auto waitingB = ask(b, "transcribe.start", {{"stream", "room"}});
  r.streaming->releaseFinishes();
  r.settle();
  EXPECT_EQ(waiting.error(), "bad_request");
  EXPECT_TRUE(waitingB.ok());
  r.streaming->emit("room", "after");
  r.settle();
  EXPECT_EQ(b.taken("transcribe.line"),
            (std::vector<Object>{{{"stream", "room"}, {"lineId", "42"}, {"text", "after"}, {"start", 1.5},
                                  {"end", 2.5}, {"final", true}}}));
}

struct ReplayTest : CoordinatorTest {
  // Keeps `seconds` of "me" for the meeting, then opens "me" for page a.
  void keep(int seconds) {
    MeetingAudioStore store(r.dir / "Meetings");
    store.begin(kMeeting);
    for (int s = 0; s < seconds; ++s) store.append("me", std::vector<float>(16000, 0.125f));
    store.end();
    capture(a, false);
    ASSERT_TRUE(ask(a, "transcribe.start", {{"stream", "me"}}).ok());
  }
};

TEST_F(ReplayTest, ATenMinuteReplayWaitsOnASlowEngineAndRepliesWhatItFed) {
  keep(600);
  // The engine works at half real time on the manual clock.
  r.streaming->backlog = [this](const std::string&) {
    const double fed = static_cast<double>(r.streaming->count("me")) / 16000;
    const double done = 0.5 * std::chrono::duration<double>(r.loop.clock().uptime()).count();
    return std::max(0.0, fed - done);
  };
  double worst = 0;
  auto answer = ask(a, "transcribe.replay", {{"meeting", kMeeting}, {"stream", "me"}, {"from", -5}});
  while (!answer.answered() && r.loop.clock().uptime() < 2000s) {
    worst = std::max(worst, r.streaming->backlog("me"));
    r.loop.advance(1s);
  }
  ASSERT_TRUE(answer.answered());
  EXPECT_EQ(to_json_text(answer.payload()), R"({"fed":9600000,"ok":true})");
  EXPECT_LE(worst, MeetingAudio::kReplayBacklog + 1.5);
  EXPECT_GE(r.loop.clock().uptime(), 1100s);  // it waited
}

TEST_F(ReplayTest, RequestChecksAndCountsOnlyWhatWasFed) {
  keep(5);
  EXPECT_EQ(ask(a, "transcribe.replay", {{"meeting", "not-a-meeting"}, {"stream", "me"}}).error(), "bad_request");
  EXPECT_EQ(ask(a, "transcribe.replay", {{"meeting", kMeeting}, {"stream", "room"}}).error(), "bad_request");
  EXPECT_EQ(ask(b, "transcribe.replay", {{"meeting", kMeeting}, {"stream", "me"}}).error(), "bad_request");
  EXPECT_EQ(ask(a, "transcribe.replay", {{"meeting", kMeeting}, {"stream", "me"}, {"from", 999999}}).payload(),
            (Object{{"ok", true}, {"fed", 0}}));
  EXPECT_EQ(ask(a, "transcribe.replay", {{"meeting", kMeeting}, {"stream", "me"}, {"from", 16000}}).payload(),
            (Object{{"ok", true}, {"fed", 64000}}));

  // The stream closes while the replay waits: the chunk it would have read next is not counted.
  r.streaming->backlog = [](const std::string&) { return 100.0; };
  auto answer = ask(a, "transcribe.replay", {{"meeting", kMeeting}, {"stream", "me"}});
  EXPECT_FALSE(answer.answered());
  ASSERT_TRUE(ask(a, "transcribe.stop", {{"stream", "me"}}).ok());
  r.loop.advance(1s);
  EXPECT_EQ(answer.payload(), (Object{{"ok", true}, {"fed", 16000}}));
}

TEST_F(ReplayTest, ATakeoverAndGoingAwayAnswerAReplayAndAWaitingStartOnce) {
  keep(60);
  r.streaming->backlog = [](const std::string&) { return 100.0; };
  auto replay = ask(a, "transcribe.replay", {{"meeting", kMeeting}, {"stream", "me"}});
  // b's meeting, of its own microphone, waits for a's to drain.
  r.streaming->holdFinishes = true;
  ASSERT_TRUE(ask(b, "audio.start", {{"frames", false}}).ok());
  auto start = ask(b, "transcribe.start", {{"stream", "room"}});
  EXPECT_FALSE(start.answered());
  // A replay into a stream that the takeover drains is nobody's.
  EXPECT_EQ(ask(b, "transcribe.replay", {{"meeting", kMeeting}, {"stream", "me"}}).error(), "bad_request");
  r.coordinator = nullptr;
  r.owned.reset();
  r.loop.advance(1s);
  EXPECT_EQ(replay.payload(), (Object{{"ok", true}, {"fed", 16000}}));
  EXPECT_EQ(start.error(), "unavailable");
  EXPECT_EQ(replay.raw->calls, 1);
  EXPECT_EQ(start.raw->calls, 1);
}

TEST_F(CoordinatorTest, EventsAnyPageMaySend) {
  installModels();
  a.event("transcribe.warm", {{"speakers", true}});
  a.event("audio.strayMicrophones");
  a.event("audio.discard", {{"meeting", kMeeting}});
  r.settle();
  EXPECT_EQ(r.warms, (std::vector<std::pair<std::string, bool>>{{"small_streaming", true}}));
  EXPECT_EQ(r.logged().back(), "The page stopped 0 microphone(s) left open after a meeting");
  capture(a, false);
  ASSERT_TRUE(ask(a, "transcribe.start", {{"stream", "me"}}).ok());
  b.event("transcribe.warm");
  r.settle();
  EXPECT_EQ(r.warms.size(), 1u);  // a stream is open: nothing
}

}  // namespace
}  // namespace quillet

namespace quillet {
namespace {

TEST_F(CoordinatorTest, StoppingTheEnginesForAModelRemovalWaitsForEveryOpenStream) {
  capture(a);
  EXPECT_TRUE(r.coordinator->capturingSystemAudio());
  EXPECT_TRUE(r.coordinator->isTranscribing());
  r.streaming->holdFinishes = true;
  int stopped = 0;
  r.coordinator->stopEngines([&stopped] { ++stopped; });
  r.settle();
  EXPECT_EQ(stopped, 0);  // "them" is still being finished
  r.streaming->releaseFinishes();
  r.settle();
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(r.streaming->stopAlls, 1);
  EXPECT_EQ(r.accurate->stopAlls, 1);
  EXPECT_FALSE(r.coordinator->isTranscribing());
}

}  // namespace
}  // namespace quillet

namespace quillet {
namespace {

// Stopping the engines while no meeting runs (before a model is removed) used to hang the
// main loop in the application's own engines: each called back inside its lock, and the
// callback asked the same engine to stop.
TEST(CoordinatorEnginesTest, StoppingTheIdleEnginesReturnsOnTheRealEngines) {
  testing::CaptureRig r(testing::CaptureRig::Engines::real);
  testing::Watchdog watchdog(std::chrono::seconds(60), "stopping the idle engines");
  int stopped = 0;
  r.coordinator->stopEngines([&stopped] { ++stopped; });
  r.settle();
  EXPECT_EQ(stopped, 1);
  EXPECT_FALSE(r.coordinator->isTranscribing());
}

}  // namespace
}  // namespace quillet
