// Transcribers and streams on the real core with the synthetic streaming model set, whose
// decoder spells "hello world from larkspur" once enough audio has come.
#include <gtest/gtest.h>

#include <cmath>

#include "larkspur/voice/transcriber.h"

namespace larkspur::voice {
namespace {

const std::string kModels = std::string(QUILLET_TEST_MODELS_DIR) + "/streaming";

// Every hop counts as speech, so the lines do not depend on what the detector hears.
std::shared_ptr<Transcriber> loadSynthetic() {
  return Transcriber::create(kModels, ModelArch::tinyStreaming, std::vector<TranscriberOption>{{"vad_threshold", "0"}});
}

// Length is given in samples, not seconds: a count of 32000 at rate 16000 makes 2 s of a 220 Hz
// sine with peak 0.3. Dividing by the rate keeps the pitch the same at 16000 and 48000.
std::vector<float> tone(size_t count, int rate) {
  std::vector<float> out(count);
  for (size_t i = 0; i < count; ++i) out[i] = 0.3f * std::sin(2 * 3.14159265f * 220.0f * float(i) / float(rate));
  return out;
}

// Flattens each callback into a string that starts with its kind, so a test can check order across
// kinds with front() and back(). Completed lines are also copied whole, since their fields are
// checked after the event has gone.
struct Log : TranscriptEventListener {
  std::vector<std::string> events;
  std::vector<TranscriptLine> completed;
  void onLineStarted(const LineStarted& e) override { events.push_back("started " + std::to_string(e.line().lineId)); }
  void onLineUpdated(const LineUpdated& e) override { events.push_back("updated " + std::to_string(e.line().lineId)); }
  void onLineTextChanged(const LineTextChanged& e) override { events.push_back("text " + e.line().text); }
  void onLineCompleted(const LineCompleted& e) override {
    events.push_back("completed " + e.line().text);
    completed.push_back(e.line());
  }
  void onError(const TranscriptError& e) override { events.push_back("error " + e.message()); }
};

TEST(SyntheticSet, LoadFailureCarriesTheCoreText) {
  try {
    Transcriber::create("/nonexistent/models", ModelArch::tinyStreaming);
    // Reached only if create() returns normally; FAIL() records the failure and returns, so the
    // catch block cannot hide it.
    FAIL();
  } catch (const LarkspurError& e) {
    EXPECT_EQ(e.kind(), LarkspurError::Kind::custom);
    EXPECT_EQ(e.message(), "Failed to load transcriber: Unknown error");
    EXPECT_EQ(e.errorCode(), -1);
  }
}

TEST(SyntheticSet, StreamsAtBothRatesGiveTheScriptedLineInOrder) {
  for (const int rate : {16000, 48000}) {
    auto transcriber = loadSynthetic();
    EXPECT_EQ(transcriber->getVersion(), 30000);
    auto stream = transcriber->createStream(0.5, 0, 0);
    auto log = std::make_shared<Log>();
    stream->addListener(log);
    stream->start();
    const auto audio = tone(size_t(rate) * 2, rate);  // 2 s
    // A tenth of a second: 1600 samples at 16000, 4800 at 48000, so 20 chunks either way. The loop
    // passes a full chunk each time without clamping, so the chunk must divide the audio length
    // exactly or the last call would read past the end.
    const size_t chunk = size_t(rate) / 10;
    for (size_t at = 0; at < audio.size(); at += chunk) stream->addAudio(audio.data() + at, chunk, rate);
    EXPECT_NEAR(stream->streamTime(), 2.0, 1e-9);
    stream->stop();
    // ASSERT rather than EXPECT, because the lines below index completed[0]. The streamed rate is
    // printed to tell which pass failed.
    ASSERT_EQ(log->completed.size(), 1u) << rate;
    EXPECT_EQ(log->completed[0].text, "hello world from larkspur");
    EXPECT_TRUE(log->completed[0].isComplete);
    ASSERT_FALSE(log->events.empty());
    EXPECT_EQ(log->events.front(), "started " + std::to_string(log->completed[0].lineId));
    EXPECT_EQ(log->events.back(), "completed hello world from larkspur");
    // rfind with position 0 matches only at the start, so this rejects error events without
    // tripping over the word inside a line's text.
    for (const auto& e : log->events) EXPECT_EQ(e.rfind("error", 0), std::string::npos) << e;
  }
}

TEST(SyntheticSet, AKeyTermFlipsTheNearTie) {
  auto transcriber = loadSynthetic();
  transcriber->setKeyterms({"whirled"});
  const Transcript t = transcriber->transcribeWithoutStreaming(tone(32000, 16000), 16000, 0);
  ASSERT_EQ(t.lines.size(), 1u);
  EXPECT_EQ(t.lines[0].text, "hello whirled from larkspur");
  // The same audio after an empty list must give the plain spelling again, which shows that the
  // term caused the change and does not outlast its removal.
  transcriber->setKeyterms({});
  EXPECT_EQ(transcriber->transcribeWithoutStreaming(tone(32000, 16000), 16000, 0).lines.at(0).text,
            "hello world from larkspur");
}

TEST(SyntheticSet, DefaultStreamAndClose) {
  auto transcriber = loadSynthetic();
  std::vector<std::string> texts;
  transcriber->addListener([&](const TranscriptEvent& e) {
    if (e.kind() == TranscriptEventKind::lineCompleted) texts.push_back(e.line().text);
  });
  transcriber->start();
  transcriber->addAudio(tone(32000, 16000), 16000);
  transcriber->stop();
  // Comparing the whole vector also checks the count: a missing or second completed line fails
  // here.
  EXPECT_EQ(texts, (std::vector<std::string>{"hello world from larkspur"}));

  transcriber->close();
  try {
    transcriber->createStream(0.5, 0, 0);
    FAIL();
  } catch (const LarkspurError& e) {
    EXPECT_EQ(e.kind(), LarkspurError::Kind::invalidHandle);
  }
  try {
    transcriber->setKeyterms({"a"});
    FAIL();
  } catch (const LarkspurError& e) {
    EXPECT_EQ(e.message(), "Failed to set key terms: Invalid handle");
  }
}

}  // namespace
}  // namespace larkspur::voice
