// TextToSpeech over the real core and the generated synthesis set: loading, one-shot and
// streamed synthesis, and speaking on a fake output.
#include "larkspur/voice/text_to_speech.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include "larkspur/voice/model_spec.h"
#include "testing/fake_core.h"
#include "testing/fake_playback.h"
#include "testing/http_test_server.h"
#include "testing/model_cache_home.h"
#include "testing/temp_folder.h"
#include "testing/tts_test_support.h"

namespace larkspur::voice {
namespace {

using namespace std::chrono_literals;
using quillet::platform::Status;
using quillet::platform::testing::FakePlayback;
using testing::expectError;
using testing::letterTones;
using testing::max_difference;
using testing::synthesisSet;

class Speech : public ::testing::Test {
 protected:
  void SetUp() override {
    output_ = std::make_shared<FakePlayback>();
    output_->setDevices({{3, "Speakers"}, {8, "Headphones"}});
    tts_.modelsFrom(synthesisSet()).output(output_);
    tts_.load();
  }
  std::shared_ptr<FakePlayback> output_;
  TextToSpeech tts_;
};

TEST_F(Speech, SynthesizesTextAndPhonemesIntoThePredictedTones) {
  const TtsSynthesisResult text = tts_.synthesize("Hello world. Abc!");
  EXPECT_EQ(text.sampleRateHz, 24000);
  std::vector<float> expected = letterTones("hello world");
  const std::vector<float> abc = letterTones("abc");
  expected.insert(expected.end(), abc.begin(), abc.end());
  EXPECT_LT(max_difference(text.samples, expected), 1e-4f);
  EXPECT_LT(max_difference(tts_.synthesizeFromPhonemes("\u00E6 b t\u0283").samples, letterTones("abc")), 1e-4f);
  expectError([&] { tts_.synthesizeFromPhonemes("\u00E6 q"); }, LarkspurError::Kind::invalidArgument, "Invalid argument");

  // Another voice at the next load; a failed load keeps the synthesizer working.
  tts_.voice("quiet").load();
  EXPECT_LT(max_difference(tts_.synthesize("abc").samples, letterTones("abc", 0.25f)), 1e-4f);
  testing::TempFolder empty;
  tts_.voice("quiet").modelsFrom(empty.path());
  expectError([&] { tts_.load(); }, LarkspurError::Kind::custom, "Failed to create TTS synthesizer: Unknown error");
  EXPECT_LT(max_difference(tts_.synthesize("abc").samples, letterTones("abc", 0.25f)), 1e-4f);
}

TEST(SpeechWithoutLoad, OperationsSayWhatIsMissing) {
  TextToSpeech tts;
  EXPECT_EQ(tts.languageTag(), "en");
  EXPECT_FALSE(tts.isStreaming());
  tts.pushText("");  // nothing happens, no error
  const struct {
    std::function<void()> call;
    const char* message;
  } cases[] = {
      {[&] { tts.synthesize("a"); }, "Call load() before synthesizing."},
      {[&] { tts.pushText("a"); }, "Call load() before pushText()."},
      {[&] { tts.flush(); }, "Call load() before flush()."},
      {[&] { tts.endInput(); }, "Call load() before endInput()."},
      {[&] { tts.cancelStream(); }, "Call load() before cancelStream()."},
      {[&] { tts.nextChunk(); }, "Call load() before nextChunk()."},
      {[&] { tts.stream("Hi.")->next(); }, "Call load() before pushText()."},
      {[&] { tts.stream("")->next(); }, "Call load() before endInput()."},
      {[&] { tts.say("Hello."); }, "Call load() before synthesizing."},
  };
  for (const auto& c : cases) expectError(c.call, LarkspurError::Kind::custom, c.message);
  expectError([&] { tts.synthesizeFromPhonemes("a"); }, LarkspurError::Kind::invalidHandle, "Invalid handle");
  tts.say("");  // nothing to say: no error, no output
}

TEST(SpeechInitialisers, MakeCatalogueAndCloneSynthesizersDirectly) {
  TextToSpeech catalogue("en", synthesisSet().string(), std::string("quiet"));
  EXPECT_LT(max_difference(catalogue.synthesize("ab").samples, letterTones("ab", 0.25f)), 1e-4f);
  const std::vector<float> clip(16000, 0.2f);
  TextToSpeech clone("en", synthesisSet().string(), clip, 16000, std::string("hello"));
  EXPECT_FALSE(clone.isCloned());
  EXPECT_LT(max_difference(clone.synthesize("ab").samples, letterTones("ab", 0.2f)), 1e-4f);
  expectError([] { TextToSpeech("en", "/nonexistent", std::vector<float>{}, 16000); }, LarkspurError::Kind::custom,
              "Failed to create TTS synthesizer from memory: Invalid argument");
}

TEST_F(Speech, StreamsAReplyPushedInPiecesAndRefusesOneShotMeanwhile) {
  auto sequence = tts_.chunks();
  std::promise<std::vector<TtsChunk>> delivered;
  std::thread consumer([&] {
    std::vector<TtsChunk> chunks;
    while (auto chunk = sequence->next()) chunks.push_back(*chunk);
    delivered.set_value(chunks);
  });
  tts_.pushText("First one. Abcdefghij");
  EXPECT_TRUE(tts_.isStreaming());
  expectError([&] { tts_.synthesize("no"); }, LarkspurError::Kind::busy,
              "A streaming reply is in flight. Finish it with endInput(), or drop it with cancelStream().");
  tts_.pushText("klmnop.");
  tts_.endInput();
  const std::vector<TtsChunk> chunks = delivered.get_future().get();
  consumer.join();
  ASSERT_EQ(chunks.size(), 3u);  // 8 phonemes, then 16 in two runs
  EXPECT_EQ(chunks[0].text, "First one.");
  EXPECT_EQ(chunks[0].utteranceId, 1u);
  EXPECT_TRUE(chunks[0].isFinal);
  EXPECT_EQ(chunks[1].text, "Abcdefghijklmnop.");
  EXPECT_EQ(chunks[2].text, "");
  EXPECT_EQ(chunks[2].utteranceId, 2u);
  EXPECT_FALSE(chunks[1].isFinal);
  EXPECT_TRUE(chunks[2].isFinal);
  EXPECT_LT(max_difference(chunks[0].samples, letterTones("first one")), 1e-4f);
  EXPECT_FALSE(tts_.isStreaming());
}

TEST_F(Speech, CancelCloseAndDroppingEndWaitingSequences) {
  // A cancelled reply ends the waiting sequence normally.
  auto sequence = tts_.chunks();
  tts_.pushText("Never finished");
  tts_.cancelStream();
  EXPECT_EQ(sequence->next(), std::nullopt);
  // Dropped while it waits for text: its pump ends.
  auto abandoned = tts_.chunks();
  abandoned.reset();
  // close() ends a waiting sequence normally, and what the other thread pushes afterwards
  // finds no synthesizer.
  auto waiting = tts_.stream("Some text that");
  std::thread closer([&] { tts_.close(); });
  try {
    while (waiting->next()) {
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "the sequence ended with: " << e.what();
  }
  closer.join();
  expectError([&] { tts_.pushText("x"); }, LarkspurError::Kind::custom, "Call load() before pushText().");
  tts_.close();  // again: nothing more happens
}

// Regression: a cancel with no reply in progress ended a sequence waiting for the next reply.
TEST_F(Speech, ACancelWithNoReplyInProgressLeavesAWaitingSequenceWaiting) {
  const struct {
    const char* when;
    std::function<void()> before;
  } cases[] = {
      {"nothing streamed yet", [] {}},
      {"after a finished reply",
       [this] {
         auto done = tts_.stream("Ab.");
         while (done->next()) {
         }
       }},
  };
  for (const auto& c : cases) {
    c.before();
    auto sequence = tts_.chunks();
    std::promise<std::vector<std::string>> delivered;
    std::thread consumer([&] {
      std::vector<std::string> texts;
      while (auto chunk = sequence->next()) texts.push_back(chunk->text);
      delivered.set_value(texts);
    });
    tts_.cancelStream();
    std::future<std::vector<std::string>> texts = delivered.get_future();
    // Ended by the cancel, the sequence would be done at once; it waits instead.
    EXPECT_EQ(texts.wait_for(300ms), std::future_status::timeout) << c.when;
    tts_.pushText("Cd.");
    tts_.endInput();
    EXPECT_EQ(texts.get(), std::vector<std::string>{"Cd."}) << c.when;
    consumer.join();
  }
}

// The core reports a cancel at the next chunk request: the cancel takes that report itself,
// so the next reply is neither ended at once nor left running with its text.
TEST_F(Speech, ACancelledReplyWithNoSequenceDoesNotSpillIntoTheNextStream) {
  tts_.pushText("Stale words that never");
  tts_.cancelStream();
  EXPECT_FALSE(tts_.isStreaming());
  for (const char* text : {"Cd.", "Ef."}) {
    auto sequence = tts_.stream(text);
    std::vector<std::string> said;
    while (auto chunk = sequence->next()) said.push_back(chunk->text);
    EXPECT_EQ(said, std::vector<std::string>{text});
    EXPECT_FALSE(tts_.isStreaming()) << text;
  }
  EXPECT_LT(max_difference(tts_.synthesize("ab").samples, letterTones("ab")), 1e-4f);
}

// A sequence ended by its consumer while its reply is still open cancels the reply: nothing
// of it is left to refuse one-shot speech or to start the next reply.
TEST_F(Speech, ASequenceEndedBeforeItsReplyCancelsTheReply) {
  const struct {
    const char* how;
    std::function<void(std::unique_ptr<TtsChunkSequence>&)> end;
  } cases[] = {
      {"dropped", [](std::unique_ptr<TtsChunkSequence>& s) { s.reset(); }},
      {"cancelled", [](std::unique_ptr<TtsChunkSequence>& s) { s->cancel(); }},
  };
  for (const auto& c : cases) {
    auto sequence = tts_.chunks();
    tts_.pushText("Gh. Ij and more to come");  // no end of input: the reply stays open
    const std::optional<TtsChunk> first = sequence->next();
    ASSERT_TRUE(first) << c.how;
    EXPECT_EQ(first->text, "Gh.") << c.how;
    c.end(sequence);
    EXPECT_FALSE(tts_.isStreaming()) << c.how;
    EXPECT_LT(max_difference(tts_.synthesize("ab").samples, letterTones("ab")), 1e-4f) << c.how;
    auto next = tts_.stream("Kl.");
    std::vector<std::string> said;
    while (auto chunk = next->next()) said.push_back(chunk->text);
    EXPECT_EQ(said, std::vector<std::string>{"Kl."}) << c.how;
  }
}

TEST_F(Speech, SaysUtterancesInOrderOnOneReusedOutput) {
  tts_.say("Ab. Ba.");
  tts_.say(std::vector<std::string>{"Cd.", "Dc."});
  const auto played = output_->played();
  ASSERT_EQ(played.size(), 4u);
  const char* letters[] = {"ab", "ba", "cd", "dc"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(played[i].sampleRate, 24000);
    EXPECT_LT(max_difference(played[i].samples, letterTones(letters[i])), 1e-4f) << i;
  }
  // Same rate and device: one output. A device, another device, then none: three more.
  tts_.say("Ab.", 3u, std::nullopt);
  tts_.say("Ab.", 3u, std::nullopt);
  tts_.say("Ab.", 8u, std::nullopt);
  tts_.say("Ab.");
  tts_.say("Ab.");
  const auto starts = output_->starts();
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_EQ(starts[0].device, std::nullopt);
  EXPECT_EQ(starts[1].device, 3u);
  EXPECT_EQ(starts[2].device, 8u);
  EXPECT_EQ(starts[3].device, std::nullopt);
  EXPECT_EQ(output_->liveOutputs(), 1u);
}

TEST_F(Speech, FailuresOfTheOutputFailTheirUtterance) {
  expectError([&] { tts_.say("Ab.", 7u, std::nullopt); }, LarkspurError::Kind::custom,
              "Failed to start audio engine: No audio output device has the id 7.");
  // An output that never renders, found out on a virtual clock.
  auto virtualNow = std::make_shared<std::atomic<int64_t>>(0);
  tts_.pacing(Pacing{[virtualNow] { return Pacing::Duration(virtualNow->load()); },
                     [virtualNow](Pacing::Duration d) { *virtualNow += d.count(); }});
  output_->setRendering(false);
  expectError([&] { tts_.say("Ab."); }, LarkspurError::Kind::custom,
              "The audio output device started but is not playing anything. This usually means the system's audio "
              "hardware is powered down, as it is when the computer is asleep.");
  EXPECT_GE(*virtualNow, std::chrono::nanoseconds(2s).count());
  output_->setRendering(true);
  // The first error is thrown once the later utterance has played.
  output_->setPlaysAtOnce(false);
  const size_t before = output_->played().size();
  std::thread lose([&] {
    output_->waitForScheduled(before + 1);
    output_->setPlaysAtOnce(true);  // for what comes next; the waiting buffer is lost
    output_->finishPlaying(Status::failed("The audio output was lost before the sound finished playing."));
  });
  expectError([&] { tts_.say("Ab. Cd."); }, LarkspurError::Kind::custom,
              "The audio output was lost before the sound finished playing.");
  lose.join();
  EXPECT_EQ(output_->played().size(), before + 2);
  // Samples at a rate of 0 fail; an empty chunk plays nothing.
  expectError([&] { tts_.play(TtsChunk{{0.5f}, 0, "", 1, true}); }, LarkspurError::Kind::custom,
              "Cannot play audio at a sample rate of 0 Hz.");
  tts_.play(TtsChunk{});
  // A text the core cannot split fails the call.
  expectError([&] { tts_.say("bad \xFF text"); }, LarkspurError::Kind::invalidArgument, "Invalid argument");
}

// A list is said text by text: the first text that throws ends the call with its error, and
// the texts after it are not spoken.
TEST_F(Speech, SayingAListStopsAtTheFirstTextThatThrows) {
  const struct {
    std::vector<std::string> texts;
    std::optional<uint32_t> device;
    std::vector<const char*> spoken;
    LarkspurError::Kind kind;
    const char* message;
  } cases[] = {
      {{"Ab.", "bad \xFF text", "Cd. Ef."}, std::nullopt, {"ab"}, LarkspurError::Kind::invalidArgument,
       "Invalid argument"},
      {{"bad \xFF text", "Gh."}, std::nullopt, {}, LarkspurError::Kind::invalidArgument, "Invalid argument"},
      {{"Ij.", "Kl.", "worse \xFE"}, std::nullopt, {"ij", "kl"}, LarkspurError::Kind::invalidArgument,
       "Invalid argument"},
      // Both utterances of the first text fail at the output; the second text is not tried.
      {{"Mn. Op.", "Qr."}, 7u, {}, LarkspurError::Kind::custom,
       "Failed to start audio engine: No audio output device has the id 7."},
  };
  for (const auto& c : cases) {
    const size_t before = output_->played().size();
    expectError([&] { tts_.say(c.texts, c.device, std::nullopt); }, c.kind, c.message);
    const auto played = output_->played();
    ASSERT_EQ(played.size(), before + c.spoken.size()) << c.texts[0];
    for (size_t i = 0; i < c.spoken.size(); ++i)
      EXPECT_LT(max_difference(played[before + i].samples, letterTones(c.spoken[i])), 1e-4f) << c.spoken[i];
  }
  // An empty list says nothing; a list without failures says every text in order.
  const size_t before = output_->played().size();
  tts_.say(std::vector<std::string>{});
  tts_.say(std::vector<std::string>{"St.", "Uv."});
  const auto played = output_->played();
  ASSERT_EQ(played.size(), before + 2);
  EXPECT_LT(max_difference(played[before].samples, letterTones("st")), 1e-4f);
  EXPECT_LT(max_difference(played[before + 1].samples, letterTones("uv")), 1e-4f);
}

TEST_F(Speech, StopEndsTheBufferWithinASliceAndDropsTheRest) {
  output_->setPlaysAtOnce(false);
  std::promise<void> returned;
  std::thread speaker([&] {
    tts_.say("Ab. Cd. Ef.");
    returned.set_value();
  });
  ASSERT_TRUE(output_->waitForScheduled(1));
  EXPECT_TRUE(tts_.isTalking());
  tts_.stop();
  EXPECT_EQ(returned.get_future().wait_for(5s), std::future_status::ready);
  speaker.join();
  EXPECT_EQ(output_->played().size(), 1u);
  EXPECT_FALSE(tts_.isTalking());
  // Speech queued after the stop plays.
  output_->setPlaysAtOnce(true);
  tts_.sayInBackground("Ab. Cd.");
  tts_.wait();
  EXPECT_EQ(output_->played().size(), 3u);
  EXPECT_FALSE(tts_.isTalking());
}

// Regression: each utterance took the stop counter as it was queued, so a stop() that came
// after the first had played but before the next was queued stopped only the first; the
// rest played after the stop (and with an output that never finishes, say() hung).
TEST_F(Speech, AStopWhileASayIsStillQueueingEndsAllOfIt) {
  const struct {
    const char* what;
    std::function<void()> speak;
  } cases[] = {
      {"a text", [this] { tts_.say("Ab. Cd. Ef."); }},
      {"a list, within its first text", [this] { tts_.say(std::vector<std::string>{"Ab. Cd.", "Ef."}); }},
      {"a list, between its texts", [this] { tts_.say(std::vector<std::string>{"Ab.", "Cd.", "Ef."}); }},
      {"background speech",
       [this] {
         tts_.sayInBackground("Ab. Cd. Ef.");
         tts_.wait();
       }},
  };
  for (const auto& c : cases) {
    const size_t before = output_->played().size();
    bool stopped = false;
    // Runs on the speaking thread once the first utterance is queued: the stop lands after
    // it has played and before the next one is queued.
    tts_.onUtteranceQueuedForTesting([&] {
      if (stopped) return;
      stopped = true;
      ASSERT_TRUE(output_->waitForScheduled(before + 1));
      tts_.stop();
    });
    c.speak();
    tts_.onUtteranceQueuedForTesting(nullptr);
    const auto played = output_->played();
    EXPECT_EQ(played.size(), before + 1) << c.what;
    if (played.size() > before) {
      EXPECT_LT(max_difference(played[before].samples, letterTones("ab")), 1e-4f) << c.what;
    }
    EXPECT_FALSE(tts_.isTalking()) << c.what;
  }
  // Speech that begins after the stop plays.
  tts_.say("Gh.");
  EXPECT_LT(max_difference(output_->played().back().samples, letterTones("gh")), 1e-4f);
}

TEST_F(Speech, CloseDuringBackgroundSpeechAndAWaitingPumpNeitherRacesNorHangs) {
  output_->setPlaysAtOnce(false);
  tts_.sayInBackground("One. Two. Three. Four. Five.");
  auto sequence = tts_.chunks();
  std::thread reader([&] {
    while (sequence->next()) {
    }
  });
  output_->waitForScheduled(1);
  std::thread closer([&] { tts_.close(); });
  std::thread speaker([&] {
    try {
      tts_.say("More.");
    } catch (const LarkspurError&) {
    }
  });
  closer.join();
  speaker.join();
  reader.join();
  tts_.wait();
  EXPECT_FALSE(tts_.isTalking());
}

// The last owner let go inside a completion while more was queued: the queue outlives the
// object, and what it still runs must not touch it.
TEST(SpeechLifetime, DestroyedInsideItsOwnCompletionLeavesQueuedJobsNothingFreedToTouch) {
  auto output = std::make_shared<FakePlayback>();
  output->setPlaysAtOnce(false);
  auto tts = std::make_shared<TextToSpeech>();
  tts->output(output);
  std::promise<std::exception_ptr> second;
  tts->enqueuePlayback(std::vector<float>(240, 0.1f), 24000, std::nullopt, [tts](std::exception_ptr) {});
  tts->enqueuePlayback(std::vector<float>(240, 0.2f), 24000, std::nullopt,
                       [&second](std::exception_ptr error) { second.set_value(error); });
  ASSERT_TRUE(output->waitForScheduled(1));
  tts.reset();  // the first completion now holds the last reference
  output->finishPlaying();
  EXPECT_EQ(second.get_future().get(), nullptr);  // dropped quietly, as a close() drops it
  EXPECT_EQ(output->played().size(), 1u);
}

// Each case starts from an empty model cache of its own, so that what one case leaves there
// (or a repeat of it) cannot decide the next.
TEST(SpeechAssets, LoadsASetAlreadyInTheModelCacheWithoutFetching) {
  testing::ModelCacheHome home;
  // The catalogue's file names are where the loader looks: a copy of the set is complete.
  const auto cached = ModelCache::directory(ModelSpec::tts("en"));
  std::filesystem::copy(synthesisSet(), cached, std::filesystem::copy_options::recursive);
  std::filesystem::remove_all(cached / "bad");
  std::filesystem::remove(cached / "voices" / "quiet.bin");
  int reports = 0;
  TextToSpeech tts;
  tts.onProgress([&](double, const std::string&) { ++reports; }).load();
  EXPECT_LT(max_difference(tts.synthesize("ab").samples, letterTones("ab")), 1e-4f);
  EXPECT_EQ(reports, 0);
}

TEST(SpeechAssets, FetchesMissingAssetsIntoTheModelCacheWithProgress) {
  testing::ModelCacheHome home;
  testing::FakeCore core;
  quillet::platform::testing::HttpTestServer server;
  const std::string body = "voice bytes";
  server.script("/v1.bin", {200, {}, body});
  core.manifests["tts"] = {0, R"({"groups":[{"base_url":"x","files":[{"name":"voices/v1.bin","url":")" +
                                  server.url("/v1.bin") + R"(","size":)" + std::to_string(body.size()) + "}]}]}"};
  std::vector<std::pair<double, std::string>> progress;
  TextToSpeech tts(core.api());
  tts.voice("v1")
      .options({{"extra", "1"}})
      .onProgress([&](double fraction, const std::string& path) { progress.emplace_back(fraction, path); })
      .downloader([&] {
        AssetDownloader::Options options;
        options.api = core.api();
        return std::make_unique<AssetDownloader>(options);
      });
  tts.load();
  const auto root = ModelCache::directory(ModelSpec::tts("en"));
  EXPECT_TRUE(std::filesystem::exists(root / "voices" / "v1.bin"));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(1.0, std::string("voices/v1.bin")));
  using Options = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(core.manifestCalls["tts"].options, (Options{{"g2p_root", root.string()}, {"voice", "v1"}}));
  const Options made = core.manifestCalls["synth"].options;
  EXPECT_EQ(Options(made.begin(), made.begin() + 3), (Options{{"extra", "1"}, {"g2p_root", root.string()}, {"voice", "v1"}}));
  tts.close();
  EXPECT_EQ(core.freedSynthesizers, std::vector<int32_t>{5});
}

}  // namespace
}  // namespace larkspur::voice
