// One meeting, one owner: two pages drive the capture coordinator through the interleavings
// in which an owner changes (a takeover, a stop, a page that stops and starts again) while
// something of the former capture is still on its way: held system audio, the pause's
// silence, a keep, a late stop, a replay, the explanation's answer, engine errors, a system
// audio start, a stream that opens. Each row drives one interleaving with the capture on a
// thread of its own and says what each meeting must hold and each page must hear; the
// check asserts exactly that and nothing more: per meeting its own kept audio, per engine
// stream its own audio, per page its own replies, lines and errors.
#include <gtest/gtest.h>

#include <map>

#include "quillet/pcm_codec.h"
#include "testing/engine_test_support.h"
#include "testing/meeting_audio_test_support.h"

namespace quillet {
namespace {

using namespace std::chrono_literals;
using testing::CaptureRig;
using testing::FakePage;
using platform::Status;

constexpr char kM1[] = "0b0c5a2e-3f4d-4c1b-9a7e-2d1f0c9b8a7e";
constexpr char kM2[] = "6f1d2c3b-4a59-4e68-8d7c-1b2a3f4e5d6c";

std::vector<float> operator+(std::vector<float> a, const std::vector<float>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const std::vector<float> kSilence(16000, 0.0f);

// What one row expects: the whole kept audio of each meeting named, per stream (a stream not
// named kept nothing), what each engine stream was fed, what each page was told, and the
// answer to each request it names.
struct Expected {
  std::map<std::string, std::map<std::string, std::vector<float>>> kept;
  std::map<std::string, std::vector<float>> fed;
  std::map<const FakePage*, std::vector<std::string>> told;
  std::vector<std::pair<testing::Answer, std::string>> answers;  // "ok" or the error code
};

struct Row;

struct CaptureTableTest : ::testing::TestWithParam<Row> {
  CaptureRig r;
  FakePage a{r.loop, r.coordinator};
  FakePage b{r.loop, r.coordinator};
  FakePage c{r.loop, r.coordinator};
  float nextLevel = 0.05f;

  CaptureTableTest() { r.settle(); }

  testing::Answer ask(FakePage& page, const std::string& type, Object payload = {}) {
    auto answer = page.request(type, std::move(payload));
    r.settle();
    return answer;
  }
  void event(FakePage& page, const std::string& type, Object payload = {}) {
    page.event(type, std::move(payload));
    r.settle();
  }
  void start(FakePage& page) {
    auto answer = ask(page, "audio.start", {{"frames", false}});
    ASSERT_TRUE(answer.ok()) << answer.raw->json.value_or("no answer");
  }
  void open(FakePage& page, const char* stream) {
    auto answer = ask(page, "transcribe.start", {{"stream", stream}});
    ASSERT_TRUE(answer.ok()) << stream << ": " << answer.raw->json.value_or("no answer");
  }
  // Plays `frames` frames of system audio, each at a level of its own that the kept 16-bit
  // audio still tells apart, so that loss, order and leaks all show; returns what played.
  std::vector<float> play(int frames) {
    std::vector<float> played;
    for (int i = 0; i < frames; ++i) {
      played.insert(played.end(), 1600, nextLevel);
      nextLevel += 0.002f;
    }
    r.play(played);
    return played;
  }
  // Sends `chunks` chunks of 1600 samples of the page's microphone audio, each at a level of
  // its own; returns what was sent.
  std::vector<float> speak(FakePage& page, const char* stream, int chunks = 1) {
    std::vector<float> sent;
    for (int i = 0; i < chunks; ++i) {
      sent.insert(sent.end(), 1600, nextLevel);
      nextLevel += 0.002f;
    }
    event(page, "transcribe.audio", {{"stream", stream}, {"b64", PCMCodec::encode(sent)}});
    return sent;
  }
  void prepare(FakePage& page) {
    r.install(testing::smallSet(), r.store->config().root);
    auto answer = page.request("transcribe.prepare");
    r.settle();
    ASSERT_FALSE(r.prepares.empty());
    r.prepares.back().done(nullptr, false);
    r.settle();
    ASSERT_TRUE(answer.ok()) << answer.raw->json.value_or("no answer");
  }
  // The output device changes and system audio cannot be opened again: the owner hears
  // "device_error". Afterwards it opens as usual.
  void failSystemAudio() {
    {
      std::lock_guard lock(r.audio->mu);
      for (int i = 0; i < 10; ++i) r.audio->openResults.push_back(Status::failed("Sink is gone"));
    }
    ASSERT_TRUE(platform::testing::FakeSystemAudio::changeDefaultOutput(*r.audio));
    for (int i = 0; i < 30 && r.coordinator->capturingSystemAudio(); ++i) {
      r.loop.advance(1s);
      r.settle();
    }
    ASSERT_FALSE(r.coordinator->capturingSystemAudio());
    r.settle();
    std::lock_guard lock(r.audio->mu);
    r.audio->openResults.clear();
  }
  std::vector<float> kept(const std::string& meeting, const std::string& stream) {
    std::vector<float> all;
    r.coordinator->kept().read(meeting, stream, 0, 16000, [&](const std::vector<float>& v) {
      all.insert(all.end(), v.begin(), v.end());
      return true;
    });
    return all;
  }
  // The events a page heard that belong to a meeting: capture errors, engine errors, lines.
  std::vector<std::string> told(FakePage& page) {
    std::vector<std::string> out;
    for (auto& [type, payload] : page.take()) {
      if (type == "audio.error") out.push_back(type + ":" + read_string(payload, "code").value_or(""));
      if (type == "transcribe.error") out.push_back(type + ":" + read_string(payload, "stream").value_or(""));
      if (type == "transcribe.line")
        out.push_back(type + ":" + read_string(payload, "stream").value_or("") + ":" +
                      read_string(payload, "text").value_or(""));
    }
    return out;
  }

  // Page a's meeting, kept as M1, ends through its own stops; returns its system audio.
  std::vector<float> firstMeetingEnds() {
    start(a);
    open(a, "them");
    event(a, "audio.keep", {{"meeting", kM1}});
    const auto first = play(4);
    EXPECT_TRUE(ask(a, "transcribe.stop", {{"stream", "them"}}).ok());
    EXPECT_TRUE(ask(a, "audio.stop").ok());
    return first;
  }

  // The next meeting after page a's kept one runs on `next`.
  void nextMeetingIn(FakePage& next, Expected& e) {
    const auto first = firstMeetingEnds();
    start(next);
    open(next, "them");
    const auto after = play(4);
    e.kept[kM1]["them"] = first;
    e.fed["them"] = first + after;
  }

  // Page a's kept meeting goes on while its system audio stops and starts again, after a
  // failure of the capture when `failed`.
  void restartInMeeting(bool failed, Expected& e) {
    start(a);
    open(a, "me");
    open(a, "them");
    event(a, "audio.keep", {{"meeting", kM1}});
    auto them = play(4);
    const auto me = speak(a, "me", 2);
    if (failed) {
      failSystemAudio();
      // While the capture tried to reopen, it filled the gap with silence, as much as the
      // time it took: part of the meeting.
      r.captureQueue->settle();
      r.settle();
      them.resize(r.streaming->fed("them").size(), 0.0f);
      e.told[&a] = {"audio.error:device_error"};
    }
    ASSERT_TRUE(ask(a, "audio.stop").ok());
    start(a);
    const auto themAfter = play(4);
    const auto meAfter = speak(a, "me");
    e.kept[kM1]["them"] = them + themAfter;
    e.kept[kM1]["me"] = me + meAfter;
    e.fed["them"] = them + themAfter;
    e.fed["me"] = me + meAfter;
  }

  // Page a's first start waits for the explanation; `callOff` calls it off before the user
  // presses Continue.
  void continueAfter(const std::function<void()>& callOff, Expected& e) {
    r.permission->now = CapturePermission::Status::unknown;
    auto started = ask(a, "audio.start", {{"frames", false}});
    ASSERT_EQ(r.alerts.shown.size(), 1u);
    callOff();
    r.alerts.press(0);
    r.settle();
    EXPECT_FALSE(r.coordinator->capturingSystemAudio());
    EXPECT_EQ(r.audio->starts, 0);
    e.answers.emplace_back(started, "device_error");
  }

  void check(const Expected& e) {
    r.captureQueue->settle();
    r.settle();
    for (const auto& [meeting, streams] : e.kept)
      for (const char* stream : {"me", "them", "room"}) {
        auto it = streams.find(stream);
        const auto expected = it == streams.end() ? std::vector<float>{} : it->second;
        const auto got = kept(meeting, stream);
        ASSERT_EQ(got.size(), expected.size()) << "kept " << stream << " audio of " << meeting;
        for (std::size_t i = 0; i < got.size(); ++i)
          ASSERT_NEAR(got[i], expected[i], 1e-4f) << "kept " << stream << " audio of " << meeting << " at " << i;
      }
    for (const char* stream : {"me", "them", "room"}) {
      auto it = e.fed.find(stream);
      const auto expected = it == e.fed.end() ? std::vector<float>{} : it->second;
      const auto got = r.streaming->fed(stream);
      ASSERT_EQ(got.size(), expected.size()) << "engine stream " << stream;
      // Within the kept audio's 16-bit precision: a replay feeds what was kept.
      for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], expected[i], 1e-4f) << "engine stream " << stream << " at " << i;
    }
    for (FakePage* page : {&a, &b, &c}) {
      auto it = e.told.find(page);
      EXPECT_EQ(told(*page), it == e.told.end() ? std::vector<std::string>{} : it->second)
          << (page == &a ? "page a" : page == &b ? "page b" : "page c");
    }
    for (const auto& [answer, expected] : e.answers) {
      ASSERT_TRUE(answer.answered()) << "expected " << expected;
      EXPECT_EQ(answer.ok() ? "ok" : answer.error(), expected) << answer.raw->json.value_or("");
    }
  }
};

struct Row {
  const char* id;    // the test's name
  const char* name;  // what it shows
  std::function<void(CaptureTableTest&, Expected&)> drive;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.id; }

const Row kRows[] = {
    {"PauseSilenceAmongHeldFrames", "the pause's silence takes its place among the held frames",
     [](CaptureTableTest& t, Expected& e) {
       t.start(t.a);
       t.event(t.a, "audio.keep", {{"meeting", kM1}});
       const auto before = t.play(10);  // held: "them" is not open yet
       t.event(t.a, "transcribe.pause");
       (void)t.play(3);  // paused: heard by nobody
       t.event(t.a, "transcribe.resume");
       const auto after = t.play(5);
       t.open(t.a, "them");
       e.kept[kM1]["them"] = before + kSilence + after;
       e.fed["them"] = before + kSilence + after;
     }},
    {"HeldAudioKeptWhenThemNeverOpens", "a kept meeting keeps its held system audio when its stream never opens",
     [](CaptureTableTest& t, Expected& e) {
       t.start(t.a);
       t.event(t.a, "audio.keep", {{"meeting", kM1}});
       const auto held = t.play(8);
       ASSERT_TRUE(t.ask(t.a, "audio.stop").ok());
       t.start(t.b);  // b's meeting, kept nowhere
       (void)t.play(4);
       t.r.coordinator->stop();
       e.kept[kM1]["them"] = held;
     }},
    {"TakeoverKeepsHeldAudioInFormerMeeting", "a takeover keeps the former owner's held audio in its meeting, and none of the new owner's",
     [](CaptureTableTest& t, Expected& e) {
       t.start(t.a);
       t.event(t.a, "audio.keep", {{"meeting", kM1}});
       const auto held = t.play(6);
       t.start(t.b);
       (void)t.play(4);
       t.r.coordinator->stop();
       e.kept[kM1]["them"] = held;
       e.told[&t.a] = {"audio.error:taken_over"};
     }},
    {"AnotherWindowsKeepWaitsForItsCapture", "another window's keep waits for that window's capture",
     [](CaptureTableTest& t, Expected& e) {
       t.start(t.a);
       t.open(t.a, "them");
       t.event(t.a, "audio.keep", {{"meeting", kM1}});
       const auto first = t.play(4);
       t.event(t.b, "audio.keep", {{"meeting", kM2}});  // before b asks for the capture
       const auto second = t.play(4);
       t.start(t.b);
       t.open(t.b, "them");
       const auto third = t.play(4);
       e.kept[kM1]["them"] = first + second;
       e.kept[kM2]["them"] = third;
       e.fed["them"] = first + second + third;
       e.told[&t.a] = {"audio.error:taken_over"};
     }},
    {"KeepOfAPageThatWentAwayIsForgotten", "a meeting a page asked to keep is not its reloaded page's",
     [](CaptureTableTest& t, Expected& e) {
       t.event(t.b, "audio.keep", {{"meeting", kM2}});
       t.r.coordinator->pageGone(t.b.host);  // b reloads
       t.start(t.b);
       t.open(t.b, "them");
       e.fed["them"] = t.play(3);
       e.kept[kM2] = {};
     }},
    {"NextMeetingSameWindowNotInLastKept", "the next meeting in the same window is not appended to the last kept one",
     [](CaptureTableTest& t, Expected& e) { t.nextMeetingIn(t.a, e); }},
    {"NextMeetingOtherWindowNotInLastKept", "the next meeting in another window is not appended to the last kept one",
     [](CaptureTableTest& t, Expected& e) { t.nextMeetingIn(t.b, e); }},
    {"FormerOwnersLateStopLeavesNewStream", "the former owner's late stop leaves the new owner's stream open",
     [](CaptureTableTest& t, Expected& e) {
       t.start(t.a);
       t.open(t.a, "me");
       t.start(t.b);
       t.open(t.b, "me");
       e.answers.emplace_back(t.ask(t.a, "transcribe.stop", {{"stream", "me"}}), "ok");
       const std::vector<float> mine(1600, 0.25f);
       t.event(t.b, "transcribe.audio", {{"stream", "me"}, {"b64", PCMCodec::encode(mine)}});
       EXPECT_TRUE(t.r.streaming->hasStream("me"));
       t.r.streaming->emit("me", "b speaks");
       e.fed["me"] = mine;
       e.told[&t.a] = {"audio.error:taken_over"};
       e.told[&t.b] = {"transcribe.line:me:b speaks"};
     }},
    {"ReplayEndsWithItsCapture", "a replay ends with its capture and never reaches the next owner's stream",
     [](CaptureTableTest& t, Expected& e) {
       {
         MeetingAudioStore store(t.r.dir / "Meetings");
         store.begin(kM1);
         for (int s = 0; s < 60; ++s) store.append("me", std::vector<float>(16000, 0.125f));
         store.end();
       }
       t.start(t.a);
       t.open(t.a, "me");
       t.r.streaming->backlog = [](const std::string&) { return 100.0; };  // a slow engine
       auto replay = t.ask(t.a, "transcribe.replay", {{"meeting", kM1}, {"stream", "me"}});
       t.start(t.b);
       t.open(t.b, "me");
       for (int i = 0; i < 20; ++i) t.r.loop.advance(100ms);
       e.fed["me"] = std::vector<float>(16000, 0.125f);  // the one second fed before the takeover
       e.told[&t.a] = {"audio.error:taken_over"};
       e.answers.emplace_back(replay, "ok");
       EXPECT_EQ(replay.payload(), (Object{{"ok", true}, {"fed", 16000}}));
     }},
    {"ContinueAfterAudioStopStartsNothing", "Continue after the page stopped its capture starts nothing",
     [](CaptureTableTest& t, Expected& e) {
       t.continueAfter([&] { ASSERT_TRUE(t.ask(t.a, "audio.stop").ok()); }, e);
     }},
    {"ContinueAfterStopStartsNothing", "Continue after the capture stopped (window closed, page reloaded, quit) starts nothing",
     [](CaptureTableTest& t, Expected& e) { t.continueAfter([&] { t.r.coordinator->stop(); }, e); }},
    {"FormerOwnersErrorsReachNobody", "the former owner's engine errors and lines reach nobody while its streams drain",
     [](CaptureTableTest& t, Expected& e) {
       t.start(t.a);
       t.open(t.a, "me");
       t.r.streaming->holdFinishes = true;
       t.start(t.b);
       t.r.streaming->onError(std::string("me"), "a's stream failed");
       t.r.streaming->onError(std::nullopt, "a's engine failed");
       t.r.streaming->emit("me", "a's last words");
       t.r.streaming->releaseFinishes();
       t.r.settle();
       t.open(t.b, "me");
       t.r.streaming->onError(std::string("me"), "b's stream failed");
       e.told[&t.a] = {"audio.error:taken_over"};
       e.told[&t.b] = {"transcribe.error:me"};
     }},
    {"TwoStartsAtOnce", "two starts at once: the owner is told the truth, the former owner that it was taken over",
     [](CaptureTableTest& t, Expected& e) {
       auto first = t.a.request("audio.start", {{"frames", false}});
       auto second = t.b.request("audio.start", {{"frames", false}});
       t.r.settle();
       EXPECT_EQ(t.r.coordinator->owner(), &t.b.host);
       EXPECT_TRUE(t.r.coordinator->capturingSystemAudio());
       e.answers.emplace_back(first, "device_error");
       e.answers.emplace_back(second, "ok");
       e.told[&t.a] = {"audio.error:taken_over"};
     }},
    {"StreamOpeningAfterStopIsFinished", "a stream that opens after its capture stopped is finished, and the next owner's is its own",
     [](CaptureTableTest& t, Expected& e) {
       t.start(t.a);
       auto opening = t.a.request("transcribe.start", {{"stream", "them"}});
       t.r.coordinator->stop();
       t.r.settle();
       EXPECT_FALSE(t.r.streaming->hasStream("them"));
       t.start(t.b);
       t.open(t.b, "them");
       const auto mine = t.play(3);
       e.answers.emplace_back(opening, "bad_request");
       e.fed["them"] = mine;
     }},
    {"ThemHearsSystemAudioRestartedInItsMeeting", "the open \"them\" stream hears the system audio that its page starts again",
     [](CaptureTableTest& t, Expected& e) {
       t.start(t.a);
       t.open(t.a, "them");
       const auto first = t.play(4);
       ASSERT_TRUE(t.ask(t.a, "audio.stop").ok());
       t.start(t.a);
       e.fed["them"] = first + t.play(4);
     }},
    {"StreamsOpenedBeforeADefensiveStopHearTheMeeting", "streams opened before a stop that precedes the first start hear and keep the meeting",
     [](CaptureTableTest& t, Expected& e) {
       t.prepare(t.a);
       t.event(t.a, "audio.keep", {{"meeting", kM1}});
       t.open(t.a, "me");
       t.open(t.a, "them");
       ASSERT_TRUE(t.ask(t.a, "audio.stop").ok());
       t.start(t.a);
       const auto me = t.speak(t.a, "me");
       const auto them = t.play(4);
       e.kept[kM1]["me"] = me;
       e.kept[kM1]["them"] = them;
       e.fed["me"] = me;
       e.fed["them"] = them;
     }},
    {"KeptMeetingGoesOnAcrossARestart", "the kept meeting keeps all its audio when its page starts system audio again",
     [](CaptureTableTest& t, Expected& e) { t.restartInMeeting(false, e); }},
    {"KeptMeetingGoesOnAcrossARestartAfterAFailure", "the kept meeting keeps all its audio when system audio failed and its page starts it again",
     [](CaptureTableTest& t, Expected& e) { t.restartInMeeting(true, e); }},
    {"OwnersKeepAfterItsMeetingWoundDownTakesTheNext", "the owner's keep after its meeting wound down takes the next meeting at once",
     [](CaptureTableTest& t, Expected& e) {
       const auto first = t.firstMeetingEnds();
       t.event(t.a, "audio.keep", {{"meeting", kM2}});  // the next meeting, in the room
       t.open(t.a, "room");
       const auto room = t.speak(t.a, "room");
       e.kept[kM1]["them"] = first;
       e.kept[kM2]["room"] = room;
       e.fed["them"] = first;
       e.fed["room"] = room;
     }},
    {"OwnersKeepMidMeetingTakesEffectAtOnce", "the owner's keep after a stop in the middle of its meeting takes effect at once",
     [](CaptureTableTest& t, Expected& e) {
       t.start(t.a);
       t.open(t.a, "me");
       ASSERT_TRUE(t.ask(t.a, "audio.stop").ok());
       t.event(t.a, "audio.keep", {{"meeting", kM1}});
       const auto me = t.speak(t.a, "me");
       e.kept[kM1]["me"] = me;
       e.fed["me"] = me;
     }},
    {"NextMeetingsRequestsSentTogether", "the next meeting's keep, stream start and system audio start sent together all take",
     [](CaptureTableTest& t, Expected& e) {
       const auto first = t.firstMeetingEnds();
       t.a.event("audio.keep", {{"meeting", kM2}});
       auto opening = t.a.request("transcribe.start", {{"stream", "them"}});
       auto started = t.a.request("audio.start", {{"frames", false}});
       t.r.settle();
       const auto second = t.play(4);
       e.kept[kM1]["them"] = first;
       e.kept[kM2]["them"] = second;
       e.fed["them"] = first + second;
       e.answers.emplace_back(opening, "ok");
       e.answers.emplace_back(started, "ok");
     }},
    {"StreamStopSentWithAPrepareIsDone", "a stream stop sent together with the next prepare is answered once the stream is finished",
     [](CaptureTableTest& t, Expected& e) {
       t.prepare(t.a);
       t.start(t.a);
       t.open(t.a, "me");
       const auto before = t.speak(t.a, "me");
       auto stopped = t.a.request("audio.stop");
       auto closed = t.a.request("transcribe.stop", {{"stream", "me"}});
       auto prepared = t.a.request("transcribe.prepare");
       t.r.settle();
       t.r.prepares.back().done(nullptr, false);
       t.r.settle();
       (void)t.speak(t.a, "me");  // after its stream closed: heard by nobody
       e.fed["me"] = before;
       e.answers.emplace_back(stopped, "ok");
       e.answers.emplace_back(closed, "ok");
       e.answers.emplace_back(prepared, "ok");
     }},
    {"TwoStopsInsideOneDrain", "the last lines and errors of a stream finished by one takeover reach nobody when a second takeover follows",
     [](CaptureTableTest& t, Expected& e) {
       t.start(t.a);
       t.open(t.a, "me");
       t.r.streaming->lastWords["me"] = {"a's last words"};
       t.r.streaming->lastErrors["me"] = "a's stream failed";
       t.r.streaming->holdFinishes = true;
       t.start(t.b);  // a's "me" is being finished
       auto taking = t.c.request("audio.start", {{"frames", false}});
       (void)t.r.pageQueue->sync([] {});  // the second stop's drain waits on the main loop
       t.r.streaming->releaseFinishes();  // a's last lines and error, then its completion
       t.r.settle();
       e.told[&t.a] = {"audio.error:taken_over"};
       e.told[&t.b] = {"audio.error:taken_over"};
       e.answers.emplace_back(taking, "ok");
     }},
    {"AStopBeforeAnythingRanEndsNothing", "a stop before anything of the meeting ran leaves its kept meeting open",
     [](CaptureTableTest& t, Expected& e) {
       t.prepare(t.a);
       t.event(t.a, "audio.keep", {{"meeting", kM1}});
       ASSERT_TRUE(t.ask(t.a, "audio.stop").ok());
       t.open(t.a, "me");
       const auto me = t.speak(t.a, "me");
       e.kept[kM1]["me"] = me;
       e.fed["me"] = me;
     }},
    {"NextMicrophoneOnlyMeetingNotInLastKept", "a microphone-only meeting winds down too: the next one is not appended to it",
     [](CaptureTableTest& t, Expected& e) {
       t.prepare(t.a);
       t.event(t.a, "audio.keep", {{"meeting", kM1}});
       t.open(t.a, "me");
       const auto first = t.speak(t.a, "me");
       ASSERT_TRUE(t.ask(t.a, "transcribe.stop", {{"stream", "me"}}).ok());
       ASSERT_TRUE(t.ask(t.a, "audio.stop").ok());
       t.open(t.a, "me");  // the next meeting, not kept
       const auto next = t.speak(t.a, "me");
       e.kept[kM1]["me"] = first;
       e.fed["me"] = first + next;
     }},
    {"PageAudioSentBeforeItsStreamOpenedStaysOut", "page audio sent before its stream opened stays out of the former owner's draining stream",
     [](CaptureTableTest& t, Expected& e) {
       t.start(t.a);
       t.open(t.a, "me");
       t.event(t.a, "audio.keep", {{"meeting", kM1}});
       t.event(t.b, "audio.keep", {{"meeting", kM2}});
       const auto a1 = t.speak(t.a, "me");
       t.r.streaming->holdFinishes = true;
       t.start(t.b);  // a's "me" is being finished
       const auto b1 = t.speak(t.b, "me");
       t.r.streaming->releaseFinishes();
       t.r.settle();
       t.open(t.b, "me");
       const auto b2 = t.speak(t.b, "me");
       e.kept[kM1]["me"] = a1;
       e.kept[kM2]["me"] = b1 + b2;
       e.fed["me"] = a1 + b2;
       e.told[&t.a] = {"audio.error:taken_over"};
     }},
};

TEST_P(CaptureTableTest, NothingOfOneCaptureReachesAnother) {
  SCOPED_TRACE(GetParam().name);
  Expected expected;
  GetParam().drive(*this, expected);
  if (HasFatalFailure()) return;
  check(expected);
}

INSTANTIATE_TEST_SUITE_P(Interleavings, CaptureTableTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.id); });

}  // namespace
}  // namespace quillet
