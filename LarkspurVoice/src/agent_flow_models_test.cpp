// A flow loaded from a folder of generated model sets: triggers, yes/no questions and choices
// are decided by the embedding model's scores, which are computed here by hand (a text's
// vector is its word counts).
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "larkspur/voice/model_spec.h"
#include "testing/fake_playback.h"
#include "testing/flow_recorder.h"
#include "testing/temp_folder.h"
#include "testing/tts_test_support.h"

namespace larkspur::voice {
namespace {

namespace fs = std::filesystem;
using testing::Recorder;
using testing::Said;

const fs::path kModels = QUILLET_TEST_MODELS_DIR;

// Copies the files (not the folders) of a generated set.
void copySet(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& entry : fs::directory_iterator(from)) {
    if (entry.is_regular_file()) fs::copy_file(entry.path(), to / entry.path().filename());
  }
}

class LoadedFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    copySet(kModels / "sentence_embedding", folder_.path());
    r_.flow->modelsFrom(folder_.path()).microphone(false).speech(false);
  }
  testing::TempFolder folder_;
  Recorder r_;
};

TEST_F(LoadedFlow, ATriggerMatchesAtAScoreEqualToTheThreshold) {
  r_.flow->listenFor("pizza", [](Dialog& d) { d.say("Pizza it is."); });
  r_.flow->load();
  // Four distinct words against one: exactly 0.5.
  r_.flow->triggerThreshold(std::nextafter(0.5f, 1.0f));
  r_.flow->handleUtterance("yes please order pizza");
  r_.flow->triggerThreshold(0.5f);
  r_.flow->handleUtterance("yes please order pizza");
  EXPECT_EQ(r_.unmatched(), Said{"yes please order pizza"});
  EXPECT_EQ(r_.said(), Said{"Pizza it is."});
}

TEST_F(LoadedFlow, ConfirmAndChooseGoByTheScores) {
  r_.flow->listenFor("order", [](Dialog& d) {
    // "please" scores 1/sqrt(6) against "please do" (six tokens: "do" is not in the
    // vocabulary and is spelt in bytes), below 0.55, so the question is asked again; "yes
    // please" scores 1/sqrt(2) against "yes".
    d.say(d.confirm("Shall I?") ? "yes" : "no");
    // "green tea" scores 1/sqrt(2) against both "tea" and "green": tea. "coffee tea" scores
    // the same against coffee and tea: the earlier option, coffee.
    const DialogChoices drinks = {{"coffee", {}}, {"tea", {"green"}}};
    d.say(d.choose("Which drink?", drinks));
    d.say(d.choose("Which drink?", drinks));
  });
  r_.flow->load();
  for (const char* utterance : {"order", "please", "yes please", "green tea", "coffee tea"}) {
    r_.flow->handleUtterance(utterance);
  }
  EXPECT_EQ(r_.said(), (Said{"Shall I?", "Sorry, I didn't catch that. Was that a yes or a no? Shall I?", "yes",
                             "Which drink?", "tea", "Which drink?", "coffee"}));
  // "cancel" scores 1 against the built-in global phrase, which comes before the answer.
  r_.flow->handleUtterance("order");
  r_.flow->handleUtterance("cancel");
  EXPECT_FALSE(r_.flow->isActive());
}

TEST_F(LoadedFlow, CloseFallsBackToWholeWordsAndTheFlowLoadsAgain) {
  r_.flow->listenFor("pizza", [](Dialog& d) { d.say("Pizza it is."); });
  r_.flow->triggerThreshold(0.9f);
  r_.flow->load();
  r_.flow->handleUtterance("yes please order pizza");  // 0.5: below the threshold
  r_.flow->close();
  r_.flow->handleUtterance("yes please order pizza");  // whole words, no threshold
  r_.flow->load();
  r_.flow->handleUtterance("yes please order pizza");
  EXPECT_EQ(r_.unmatched(), (Said{"yes please order pizza", "yes please order pizza"}));
  EXPECT_EQ(r_.said(), Said{"Pizza it is."});
}

TEST(AgentFlowLoad, WithTheMicrophoneInTheSameFolderTheEmbeddingModelKeepsToItsSubfolder) {
  // The recognition set lies in the folder itself, with its own tokenizer.bin; the
  // embedding set in its cache subfolder. Nothing is downloaded: every file is present.
  testing::TempFolder folder;
  copySet(kModels / "streaming", folder.path());
  copySet(kModels / "sentence_embedding",
          folder.path() / ModelCache::key(ModelSpec::embedding("embeddinggemma-300m", "q4")));
  Recorder r;
  r.flow->modelsFrom(folder.path()).modelArch(ModelArch::tinyStreaming).speech(false).triggerThreshold(0.9f);
  r.flow->listenFor("pizza", [](Dialog& d) { d.say("Pizza it is."); });
  r.flow->load();
  r.flow->handleUtterance("yes please order pizza");  // scored by the model: 0.5
  EXPECT_EQ(r.unmatched(), Said{"yes please order pizza"});
  r.flow->close();
}

// Regression: with a given microphone the embedding model was put in the folder itself, next
// to the recognition set, and opened with that set's tokenizer.bin.
TEST(AgentFlowLoad, WithAGivenMicrophoneTheEmbeddingModelKeepsToItsSubfolder) {
  // The recognition set in the folder itself, with the embedding model file such a load left
  // there (its tokenizer.bin was taken as present); the embedding set in its subfolder.
  testing::TempFolder folder;
  copySet(kModels / "streaming", folder.path());
  fs::copy_file(kModels / "sentence_embedding" / "model_q4.ort", folder.path() / "model_q4.ort");
  copySet(kModels / "sentence_embedding",
          folder.path() / ModelCache::key(ModelSpec::embedding("embeddinggemma-300m", "q4")));
  for (const bool wanted : {true, false}) {
    SCOPED_TRACE(wanted ? "a microphone wanted" : "no microphone wanted");
    auto mic = MicTranscriber::create(16000, 1, 1024);
    mic->modelsFrom(folder.path()).modelArch(ModelArch::tinyStreaming).load();
    Recorder r;
    r.flow->modelsFrom(folder.path()).microphone(wanted).speech(false).useMicTranscriber(mic);
    r.flow->listenFor("pizza", [](Dialog& d) { d.say("Pizza it is."); });
    r.flow->load();
    // Scored by the embedding model with its own tokenizer: exactly 0.5.
    r.flow->triggerThreshold(0.5f);
    r.flow->handleUtterance("yes please order pizza");
    r.flow->triggerThreshold(std::nextafter(0.5f, 1.0f));
    r.flow->handleUtterance("yes please order pizza");
    EXPECT_EQ(r.said(), Said{"Pizza it is."});
    EXPECT_EQ(r.unmatched(), Said{"yes please order pizza"});
  }
}

TEST(AgentFlowSpeech, SpeaksThroughAGivenSynthesizerAndLeavesItOpen) {
  auto output = std::make_shared<quillet::platform::testing::FakePlayback>();
  auto tts = std::make_shared<TextToSpeech>();
  tts->modelsFrom(testing::synthesisSet()).output(output).load();
  AgentFlow flow;
  Said said;
  flow.useTextToSpeech(tts).onSaid([&](const std::string& text) { said.push_back(text); });
  flow.say("Ab.");
  flow.sayStream([](const TextSink& sink) {
    sink("Cd. E");
    sink("f.");
  });
  // The body fails after its first sentence: the error comes back, and what it passed is
  // reported as said.
  EXPECT_THROW(flow.sayStream([](const TextSink& sink) {
    sink("Gh. ");
    throw DialogCancelled();
  }),
               DialogCancelled);
  EXPECT_EQ(said, (Said{"Ab.", "Cd. Ef.", "Gh."}));
  std::vector<float> heard;
  for (const auto& buffer : output->played()) heard.insert(heard.end(), buffer.samples.begin(), buffer.samples.end());
  std::vector<float> expected = testing::letterTones("ab");
  for (const char* letters : {"cd", "ef"}) {
    const std::vector<float> tones = testing::letterTones(letters);
    expected.insert(expected.end(), tones.begin(), tones.end());
  }
  ASSERT_GE(heard.size(), expected.size());
  heard.resize(expected.size());  // "Gh." may have played before the cancellation
  EXPECT_LT(testing::max_difference(heard, expected), 1e-4f);
  flow.close();
  EXPECT_EQ(tts->synthesize("ab").samples.size(), testing::letterTones("ab").size());  // still open
}

// Regression: close() dropped the given synthesizer, so the flow spoke on the console after it.
TEST(AgentFlowSpeech, CloseKeepsAGivenSynthesizer) {
  auto output = std::make_shared<quillet::platform::testing::FakePlayback>();
  auto tts = std::make_shared<TextToSpeech>();
  tts->modelsFrom(testing::synthesisSet()).output(output).load();
  testing::TempFolder folder;
  copySet(kModels / "sentence_embedding", folder.path());
  AgentFlow flow;
  flow.useTextToSpeech(tts).modelsFrom(folder.path()).microphone(false);
  flow.load();
  flow.close();
  flow.say("Ab.");
  std::vector<float> heard;
  for (const auto& buffer : output->played()) heard.insert(heard.end(), buffer.samples.begin(), buffer.samples.end());
  const std::vector<float> expected = testing::letterTones("ab");
  ASSERT_EQ(heard.size(), expected.size());
  EXPECT_LT(testing::max_difference(heard, expected), 1e-4f);
}

// A streamed reply goes to the synthesizer whenever there is one: the speaking callback takes
// what say() says, not what sayStream() streams.
TEST(AgentFlowSpeech, AStreamedReplyGoesToTheSynthesizerAlsoBesideASpeakingCallback) {
  auto output = std::make_shared<quillet::platform::testing::FakePlayback>();
  auto tts = std::make_shared<TextToSpeech>();
  tts->modelsFrom(testing::synthesisSet()).output(output).load();
  AgentFlow flow;
  Said spoken, said;
  flow.useTextToSpeech(tts)
      .speakWith([&](const std::string& text) { spoken.push_back(text); })
      .onSaid([&](const std::string& text) { said.push_back(text); });
  flow.say("Ab.");
  flow.sayStream([](const TextSink& sink) {
    sink("Cd. E");
    sink("f.");
  });
  EXPECT_EQ(spoken, Said{"Ab."});
  EXPECT_EQ(said, (Said{"Ab.", "Cd. Ef."}));
  std::vector<float> heard;
  for (const auto& buffer : output->played()) heard.insert(heard.end(), buffer.samples.begin(), buffer.samples.end());
  std::vector<float> expected = testing::letterTones("cd");
  const std::vector<float> ef = testing::letterTones("ef");
  expected.insert(expected.end(), ef.begin(), ef.end());
  ASSERT_EQ(heard.size(), expected.size());
  EXPECT_LT(testing::max_difference(heard, expected), 1e-4f);
}

// Regression: each chunk of a streamed reply took the synthesizer's stop counter as it was
// queued, so a stop() ended only the chunk playing and the rest of the reply played after it.
TEST(AgentFlowSpeech, AStopOfTheSynthesizerEndsTheWholeStreamedReply) {
  auto output = std::make_shared<quillet::platform::testing::FakePlayback>();
  auto tts = std::make_shared<TextToSpeech>();
  tts->modelsFrom(testing::synthesisSet()).output(output).load();
  output->setPlaysAtOnce(false);
  AgentFlow flow;
  flow.useTextToSpeech(tts);
  std::thread stopper([&] {
    ASSERT_TRUE(output->waitForScheduled(1));
    output->setPlaysAtOnce(true);  // what would play after the stop plays, instead of hanging
    tts->stop();
  });
  flow.sayStream([](const TextSink& sink) { sink("Ab. Cd. Ef."); });
  stopper.join();
  const auto played = output->played();
  ASSERT_EQ(played.size(), 1u);
  EXPECT_LT(testing::max_difference(played[0].samples, testing::letterTones("ab")), 1e-4f);
  // The next reply is spoken whole.
  flow.sayStream([](const TextSink& sink) { sink("Gh."); });
  ASSERT_EQ(output->played().size(), 2u);
  EXPECT_LT(testing::max_difference(output->played()[1].samples, testing::letterTones("gh")), 1e-4f);
}

}  // namespace
}  // namespace larkspur::voice
