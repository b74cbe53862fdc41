// Streams and transcribers on the scripted core: pass cadence, event rules, listener
// failures and changes during delivery, default streams and release.
#include <gtest/gtest.h>

#include "larkspur/voice/transcriber.h"
#include "testing/fake_core.h"

namespace larkspur::voice {
namespace {

using testing::FakeCore;
using testing::FakeLine;

// Logs each event as its kind and the line's text, so one vector checks both order and content.
struct Recorder : TranscriptEventListener {
  std::vector<std::string> seen;
  void onLineStarted(const LineStarted& e) override { seen.push_back("started " + e.line().text); }
  void onLineUpdated(const LineUpdated& e) override { seen.push_back("updated " + e.line().text); }
  void onLineTextChanged(const LineTextChanged& e) override { seen.push_back("text " + e.line().text); }
  void onLineSpeakersChanged(const LineSpeakersChanged& e) override { seen.push_back("speakers " + e.line().text); }
  void onLineCompleted(const LineCompleted& e) override { seen.push_back("completed " + e.line().text); }
  void onError(const TranscriptError& e) override { seen.push_back("error " + e.message()); }
};

const char* name(TranscriptEventKind k) {
  switch (k) {
    case TranscriptEventKind::lineStarted: return "started";
    case TranscriptEventKind::lineUpdated: return "updated";
    case TranscriptEventKind::lineTextChanged: return "text";
    case TranscriptEventKind::lineSpeakersChanged: return "speakers";
    case TranscriptEventKind::lineCompleted: return "completed";
    case TranscriptEventKind::error: return "error";
  }
  return "?";
}

// Runs streams on a scripted core with a clock that stands still, so passes last 0 s and the
// cadence is the bare interval unless a test sets another clock. The core is declared before the
// transcriber and so outlives it, which matters because releasing the transcriber still calls the
// core.
class StreamTest : public ::testing::Test {
 protected:
  std::shared_ptr<Stream> open(double interval = 0.5, uint32_t transcribeFlags = 0) {
    auto s = transcriber->createStream(interval, 0, transcribeFlags);
    s->useClock([this] { return clockNanos; });
    return s;
  }
  FakeCore core;
  std::shared_ptr<Transcriber> transcriber = Transcriber::create("/models", ModelArch::tinyStreaming, std::nullopt,
                                                                 std::nullopt, core.api());
  uint64_t clockNanos = 0;
};

TEST_F(StreamTest, AudioCountsOnlyWhileActive) {
  auto s = open();
  // 1600 samples at 16000 Hz are 0.1 s of audio.
  std::vector<float> chunk(1600, 0.1f);
  s->addAudio(chunk, 16000);
  EXPECT_EQ(core.addAudioCalls, 0);
  EXPECT_EQ(s->streamTime(), 0);
  s->start();
  s->addAudio(chunk, 16000);
  EXPECT_EQ(core.addAudioCalls, 1);
  EXPECT_DOUBLE_EQ(s->streamTime(), 0.1);
  s->stop();
  EXPECT_FALSE(s->isActive());
  s->addAudio(chunk, 16000);
  EXPECT_EQ(core.addAudioCalls, 1);
  // The stream was opened with flags 0, so the final pass carries the force flag alone.
  EXPECT_EQ(core.passFlags.back(), TranscribeStreamFlags::flagForceUpdate);
}

TEST_F(StreamTest, PassCadenceFollowsTheSumsOfChunkDurations) {
  auto s = open();
  s->start();
  std::vector<float> chunk(1600, 0.1f);
  std::vector<size_t> passAt;
  for (size_t i = 1; i <= 11; ++i) {
    const size_t before = core.passFlags.size();
    s->addAudio(chunk, 16000);
    if (core.passFlags.size() > before) passAt.push_back(i);
  }
  // Five sums of 0.1 give exactly 0.5, which is due. Ten give 0.9999999999999999, just under 0.5
  // past that, so the second pass waits for chunk 11. Counting samples instead of adding durations
  // would move it to chunk 10.
  EXPECT_EQ(passAt, (std::vector<size_t>{5, 11}));
}

TEST_F(StreamTest, PassCadenceStretchesWithSlowPasses) {
  struct Case {
    double passSeconds;
    double nextAfter;
  };
  // Each case opens its own stream, since the last pass's length is kept per stream. With an
  // interval of 0.5 s, 2 s lies within the bounds and is used as it is, while 8 s is cut to ten
  // intervals, 5 s.
  for (const Case c : {Case{2.0, 2.0}, Case{8.0, 5.0}}) {
    auto s = open();
    s->start();
    // The pass itself reads the clock twice: the fake advances it in between.
    s->useClock([this, c, n = 0]() mutable { return uint64_t(++n % 2 == 0 ? c.passSeconds * 1e9 : 0); });
    s->addAudio(std::vector<float>(8000, 0.f), 16000);  // 0.5 s: first pass, lasting passSeconds
    const size_t passes = core.passFlags.size();
    std::vector<float> tenth(1600, 0.f);
    double fed = 0;
    // The limit of 20 s ends the loop if no further pass comes.
    while (core.passFlags.size() == passes && fed < 20) {
      s->addAudio(tenth, 16000);
      fed += 0.1;
    }
    // Audio arrives in steps of 0.1 s, so rounding may shift the pass by one chunk.
    EXPECT_NEAR(fed, c.nextAfter, 0.11) << c.passSeconds;
    core.passFlags.clear();
  }
}

TEST_F(StreamTest, OneChunkStartsAtMostOnePass) {
  auto s = open();
  s->start();
  // Three seconds cover six intervals, but the elapsed time is compared once per call, so the
  // backlog is not worked off in several passes.
  s->addAudio(std::vector<float>(48000, 0.f), 16000);
  EXPECT_EQ(core.passFlags.size(), 1u);
}

TEST_F(StreamTest, AFailedPassThrowsAndTheNextChunkTriesAgain) {
  auto s = open(0.5, 4);
  s->start();
  core.passResults = {-7};
  try {
    s->addAudio(std::vector<float>(8000, 0.f), 16000);
    FAIL();
  } catch (const LarkspurError& e) {
    EXPECT_EQ(e.errorCode(), -7);
  }
  // Only 0.01 s, far below the interval. It starts a pass because the failed one left the last
  // update time at 0, making 0.51 s due.
  s->addAudio(std::vector<float>(160, 0.f), 16000);
  EXPECT_EQ(core.passFlags, (std::vector<uint32_t>{4, 4}));
}

TEST_F(StreamTest, EventRules) {
  auto s = open();
  auto recorder = std::make_shared<Recorder>();
  s->addListener(recorder);
  // After the text and id, the flags are complete, updated, new, text changed and speakers
  // changed.
  FakeLine all{"a", 1, 1, 1, 1, 1, 0};
  FakeLine completeNotUpdated{"b", 2, 1, 0, 0, 0, 0};
  FakeLine updatedIncomplete{"c", 3, 0, 1, 0, 0, 0};
  FakeLine newUpdatedIncomplete{"d", 4, 0, 1, 1, 0, 1};
  FakeLine updatedComplete{"e", 5, 1, 1, 0, 1, 0};
  core.passes.push_back({all, completeNotUpdated, updatedIncomplete, newUpdatedIncomplete, updatedComplete});
  const Transcript t = s->updateTranscription(0);
  // All five lines are in the transcript, although "b" raises no event: updateTranscription()
  // copies unchanged lines too.
  EXPECT_EQ(t.lines.size(), 5u);
  // "d" is new and updated, yet only starts; "e" is updated and complete, so it skips "updated"
  // and goes from its text change to completion.
  EXPECT_EQ(recorder->seen, (std::vector<std::string>{"started a", "text a", "completed a", "updated c", "started d",
                                                      "speakers d", "text e", "completed e"}));
}

// Three listeners, of which the first throws on the started event and the last throws on the error
// that results.
TEST_F(StreamTest, AThrowingClosureReachesEveryListenerAsAnError) {
  auto s = open();
  std::vector<std::string> log;
  s->addListener([&](const TranscriptEvent& e) {
    log.push_back(std::string("first ") + name(e.kind()));
    if (e.kind() == TranscriptEventKind::lineStarted) throw LarkspurError::custom("listener broke", -5);
  });
  auto recorder = std::make_shared<Recorder>();
  s->addListener(recorder);
  s->addListener([&](const TranscriptEvent& e) {
    log.push_back(std::string("third ") + name(e.kind()));
    if (e.kind() == TranscriptEventKind::error) {
      const auto& err = static_cast<const TranscriptError&>(e);
      // The error event is built without a line, and line() then gives one with empty text.
      EXPECT_EQ(err.line().text, "");
      EXPECT_EQ(err.streamHandle(), 7);
      // Thrown while an error is being delivered, so it is dropped; reporting it would raise
      // errors without end.
      throw std::runtime_error("dropped");
    }
  });
  core.passes.push_back({FakeLine{"a", 1, 0, 0, 1, 0, 0}});
  s->updateTranscription(0);
  // The first listener's throw sends the error to all three before delivery of "started" resumes
  // with the second. That is why the recorder and the third listener log the error first.
  EXPECT_EQ(log, (std::vector<std::string>{"first started", "first error", "third error", "third started"}));
  EXPECT_EQ(recorder->seen, (std::vector<std::string>{"error listener broke", "started a"}));
}

TEST_F(StreamTest, ListenerRemovalAndDuplicates) {
  auto s = open();
  auto recorder = std::make_shared<Recorder>();
  int closureCalls = 0;
  s->addListener(recorder);
  s->addListener(recorder);
  s->addListener([&](const TranscriptEvent&) { ++closureCalls; });
  core.passes.push_back({FakeLine{"a", 1, 0, 0, 1, 0, 0}});
  s->updateTranscription(0);
  // Registering the same object twice is allowed, and it then hears the single event twice.
  EXPECT_EQ(recorder->seen.size(), 2u);
  EXPECT_EQ(closureCalls, 1);
  s->removeListener([](const TranscriptEvent&) {});  // any closure: all closures go
  EXPECT_EQ(s->listenerCount(), 2u);
  // One removal takes out both registrations of the object.
  s->removeListener(recorder);
  EXPECT_EQ(s->listenerCount(), 0u);
}

TEST_F(StreamTest, StopDeliversAFailedFinalPassAsAnError) {
  auto s = open();
  auto recorder = std::make_shared<Recorder>();
  s->addListener(recorder);
  s->start();
  // Makes the final pass fail while stopping itself succeeds.
  core.passResults = {-1};
  EXPECT_NO_THROW(s->stop());
  EXPECT_EQ(recorder->seen, (std::vector<std::string>{"error Unknown error"}));
  // Now the core refuses the stop itself. That is checked before the final pass, so it reaches the
  // caller as an exception, even though the stream is already inactive.
  core.stopResult = -2;
  try {
    s->stop();
    FAIL();
  } catch (const LarkspurError& e) {
    EXPECT_EQ(e.kind(), LarkspurError::Kind::invalidHandle);
  }
}

TEST_F(StreamTest, ListenersMayChangeCloseOrDropTheirStream) {
  auto s = open();
  std::weak_ptr<Stream> weak = s;
  int later = 0;
  // The listener holds the holder and the holder holds the stream, a cycle that lasts until the
  // listener closes the stream or resets the holder.
  auto holder = std::make_shared<std::shared_ptr<Stream>>(std::move(s));
  (*holder)->addListener([&, holder](const TranscriptEvent&) {
    (*holder)->addListener([&](const TranscriptEvent&) { ++later; });  // from the next event on
    (*holder)->close();
    holder->reset();  // the last reference
  });
  weak.lock()->start();
  core.passes.push_back({FakeLine{"a", 1, 1, 1, 1, 1, 0}});
  // Keeps the stream alive past the call, so the state after the listener's reset can still be
  // checked.
  std::shared_ptr<Stream> caller = weak.lock();
  caller->updateTranscription(0);  // started, text, completed: the listener runs once, then is gone
  // The added listener missed the started event, because delivery works on a copy of the list, and
  // close() removed it before the text event.
  EXPECT_EQ(later, 0);
  caller.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(core.freedStreams, (std::vector<int32_t>{7, 7}));  // close, then destruction
}

TEST_F(StreamTest, DroppedByItsOnlyListenerDuringAPass) {
  auto s = open();
  auto slot = std::make_shared<std::shared_ptr<Stream>>(s);
  std::weak_ptr<Stream> weak = s;
  s->addListener([slot](const TranscriptEvent&) { slot->reset(); });
  s->start();
  // From here the slot inside the listener is the only lasting owner.
  s.reset();
  core.passes.push_back({FakeLine{"a", 1, 1, 1, 1, 1, 0}});
  // Half a second reaches the interval, so this call runs a pass and fires the listener.
  // addAudio() still writes to the stream after that, hence the reference it holds on itself.
  weak.lock()->addAudio(std::vector<float>(8000, 0.f), 16000);  // the temporary is the only other holder
  EXPECT_TRUE(weak.expired());
}

TEST_F(StreamTest, ClosedTranscriberRefusesThroughTheCore) {
  auto s = open();
  // The code -2 comes back as an invalidHandle error, thrown before start() marks the stream
  // active.
  core.startResult = -2;
  try {
    s->start();
    FAIL();
  } catch (const LarkspurError& e) {
    EXPECT_EQ(e.kind(), LarkspurError::Kind::invalidHandle);
  }
  EXPECT_FALSE(s->isActive());
}

TEST(TranscriberFake, LoadingOptionsAndSpellingModel) {
  FakeCore core;
  auto t = Transcriber::create("/m", ModelArch::smallStreaming, std::nullopt, std::nullopt, core.api());
  // With neither options nor a spelling path, the core gets a null options pointer.
  EXPECT_TRUE(core.loadOptionsNull);
  EXPECT_EQ(core.loadVersion, 30000);
  EXPECT_EQ(core.loadArch, 4u);
  Transcriber::create("/m", ModelArch::tiny, std::nullopt, std::string(), core.api());
  EXPECT_TRUE(core.loadOptionsNull);  // an empty spelling path adds nothing
  Transcriber::create("/m", ModelArch::tiny, std::vector<TranscriberOption>{{"a", "b"}}, std::string("/s"), core.api());
  // The spelling path travels as one more option, placed after the caller's own.
  EXPECT_EQ(core.loadOptions, (std::vector<std::pair<std::string, std::string>>{{"a", "b"}, {"spelling_model_path", "/s"}}));
  core.loadResult = -1;
  EXPECT_THROW(Transcriber::create("/m", ModelArch::tiny, std::nullopt, std::nullopt, core.api()), LarkspurError);
}

// A comma separates terms on the way to the core, so a term containing one would be split in two.
// The first such term is named in the error, and nothing is sent, not even the valid "Acme" before
// it.
TEST(TranscriberFake, KeyTerms) {
  FakeCore core;
  auto t = Transcriber::create("/m", ModelArch::tiny, std::nullopt, std::nullopt, core.api());
  try {
    t->setKeyterms({"Acme", "Cloud, Inc", "x,y"});
    FAIL();
  } catch (const LarkspurError& e) {
    EXPECT_EQ(e.message(), "Key terms cannot contain commas, which separate them: Cloud, Inc");
    EXPECT_EQ(e.errorCode(), -3);
  }
  EXPECT_TRUE(core.keyterms.empty());
  // An empty list still reaches the core, as an empty string.
  t->setKeyterms({});
  t->setKeyterms({"Acme", "Cloud"});
  EXPECT_EQ(core.keyterms, (std::vector<std::string>{"", "Acme,Cloud"}));
  t->setContext("about Acme", 3);
  EXPECT_EQ(core.contexts.back(), (std::pair<std::string, int32_t>{"about Acme", 3}));
}

TEST(TranscriberFake, DefaultStreamIsMadeOnceRetriedAfterFailureAndOwnsNothing) {
  FakeCore core;
  auto t = Transcriber::create("/m", ModelArch::tiny, std::nullopt, std::nullopt, core.api());
  // Only the first creation fails. The failure is not remembered, so the next start() creates the
  // stream and the one after reuses it.
  core.createStreamResults = {-1};
  try {
    t->start();
    FAIL();
  } catch (const LarkspurError& e) {
    EXPECT_EQ(e.message(), "Failed to create default stream");
    EXPECT_EQ(e.errorCode(), -1);
  }
  t->start();
  t->start();
  EXPECT_EQ(core.createdStreams.size(), 1u);
  EXPECT_DOUBLE_EQ(t->getDefaultStream()->updateInterval(), 0.5);
  t->updateTranscription();
  EXPECT_EQ(core.passFlags.back(), 0u);

  std::weak_ptr<Transcriber> weak = t;
  std::weak_ptr<Stream> stream = t->getDefaultStream();
  t->close();
  t.reset();  // the default stream does not keep its transcriber alive
  // If the default stream owned its transcriber as other streams do, the two would hold each other
  // and neither would expire.
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(stream.expired());
  EXPECT_EQ(core.freedTranscribers, (std::vector<int32_t>{1, 1}));  // close, then destruction
}

// Checks the ownership of streams from createStream(): each shares its transcriber, so dropping
// the caller's reference changes nothing until the stream goes as well.
TEST(TranscriberFake, StreamsKeepTheirTranscriberAlive) {
  FakeCore core;
  auto t = Transcriber::create("/m", ModelArch::tiny, std::nullopt, std::nullopt, core.api());
  auto s = t->createStream(0.5, 3, 0);
  EXPECT_EQ(core.createFlags.back(), 3u);
  std::weak_ptr<Transcriber> weak = t;
  t.reset();
  EXPECT_FALSE(weak.expired());
  s.reset();
  EXPECT_TRUE(weak.expired());
}

// One call in, one transcript out, with the flags passed on unchanged. A null transcript from the
// core means no lines and is not an error; a failure code is thrown.
TEST(TranscriberFake, BatchTranscription) {
  FakeCore core;
  auto t = Transcriber::create("/m", ModelArch::tiny, std::nullopt, std::nullopt, core.api());
  core.passes.push_back({FakeLine{"all at once", 1, 1, 1, 1, 1, 0}});
  EXPECT_EQ(t->transcribeWithoutStreaming({0.f}, 16000, 2).lines.at(0).text, "all at once");
  EXPECT_EQ(core.passFlags.back(), 2u);
  core.nullTranscript = true;
  EXPECT_TRUE(t->transcribeWithoutStreaming({0.f}, 16000, 0).lines.empty());
  core.batchResult = -3;
  EXPECT_THROW(t->transcribeWithoutStreaming({0.f}, 16000, 0), LarkspurError);
}

}  // namespace
}  // namespace larkspur::voice
