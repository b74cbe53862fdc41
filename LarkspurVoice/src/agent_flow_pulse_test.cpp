// A flow that loads its synthesizer, embedding model and microphone transcriber from one
// folder of generated sets and speaks on a private PulseAudio daemon; what it says is
// recorded back from the sink's monitor as the synthesis set's tones.
#include <gtest/gtest.h>

#include "larkspur/voice/agent_flow.h"
#include "larkspur/voice/model_spec.h"
#include "testing/speech_on_pulse.h"
#include "testing/temp_folder.h"
#include "testing/tts_test_support.h"

namespace larkspur::voice {
namespace {

namespace fs = std::filesystem;
using quillet::platform::testing::PrivatePulseServer;
using testing::heardTones;
using testing::idsOf;

class AgentFlowOnPulse : public testing::SpeechOnPulse {};

TEST_F(AgentFlowOnPulse, LoadsEverythingFromOneFolderAndSpeaksSaidAndStreamedText) {
  // The recognition and synthesis sets side by side; the embedding set in its subfolder.
  testing::TempFolder folder;
  const fs::path models = QUILLET_TEST_MODELS_DIR;
  for (const auto& entry : fs::directory_iterator(models / "streaming")) {
    if (entry.is_regular_file()) fs::copy_file(entry.path(), folder.path() / entry.path().filename());
  }
  fs::copy(testing::synthesisSet(), folder.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::copy(models / "sentence_embedding",
           folder.path() / ModelCache::key(ModelSpec::embedding("embeddinggemma-300m", "q4")),
           fs::copy_options::recursive);

  AgentFlow flow;
  std::vector<std::string> said, unmatched;
  flow.modelsFrom(folder.path())
      .modelArch(ModelArch::tinyStreaming)
      .triggerThreshold(0.9f)
      .onSaid([&](const std::string& text) { said.push_back(text); })
      .otherwise([&](const std::string& text) { unmatched.push_back(text); })
      .listenFor("pizza", [](Dialog& d) { d.say("Ab."); });
  flow.load();
  // The transcriber listens on the daemon's default source (until close() takes it away).
  flow.startListening();
  flow.stopListening();

  const pid_t recorder = record(PrivatePulseServer::kSinkName, file("heard.raw"));
  flow.say("Ab. Cd.");
  flow.sayStream([](const TextSink& sink) {
    sink("Ef. G");
    sink("h. ");
  });
  EXPECT_EQ(heardTones(stopRecording(recorder, file("heard.raw"))), idsOf({"ab", "cd", "ef", "gh"}));
  EXPECT_EQ(said, (std::vector<std::string>{"Ab. Cd.", "Ef. Gh."}));

  // The embedding model scores the trigger 0.5, below the threshold.
  flow.handleUtterance("yes please order pizza");
  EXPECT_EQ(unmatched, std::vector<std::string>{"yes please order pizza"});
  flow.close();
  EXPECT_THROW(flow.startListening(), LarkspurError);
}

}  // namespace
}  // namespace larkspur::voice
