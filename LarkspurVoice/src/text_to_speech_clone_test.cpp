// Cloning a voice with TextToSpeech over the real core: the clip comes from samples, a WAV
// file, a URL or a VoiceClone, and its level is what the generated clone encoder hands on.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "larkspur/voice/text_to_speech.h"
#include "larkspur/voice/voice_clone.h"
#include "testing/fake_core.h"
#include "testing/fake_playback.h"
#include "testing/http_test_server.h"
#include "testing/spoken_audio.h"
#include "testing/temp_folder.h"
#include "testing/tts_test_support.h"

namespace larkspur::voice {
namespace {

using quillet::platform::HttpClient;
using quillet::platform::HttpHandlers;
using quillet::platform::HttpRequest;
using quillet::platform::HttpResult;
using testing::expectError;
using testing::synthesisSet;

const char* const kPhrase = "The quick brown fox jumps over the lazy dog, then rests by the quiet river bank.";

float rms(const std::vector<float>& x) {
  double sum = 0;
  for (float v : x) sum += double(v) * v;
  return x.empty() ? 0 : static_cast<float>(std::sqrt(sum / x.size()));
}

// The level the generated set speaks at: the largest sample of a synthesized text.
float spokenLevel(TextToSpeech& tts) {
  float most = 0;
  for (float v : tts.synthesize("abc").samples) most = std::max(most, std::fabs(v));
  return most;
}

// Talks to the loopback test server directly, whatever proxy the machine names.
class DirectClient final : public HttpClient {
 public:
  HttpResult perform(const HttpRequest& request, const HttpHandlers& handlers, std::stop_token stop) override {
    HttpRequest direct = request;
    direct.ignoreEnvironmentProxy = true;
    return inner_->perform(direct, handlers, stop);
  }
  void start(HttpRequest request, HttpHandlers handlers, std::stop_token stop, quillet::platform::Executor& executor,
             std::function<void(HttpResult)> done) override {
    request.ignoreEnvironmentProxy = true;
    inner_->start(std::move(request), std::move(handlers), stop, executor, std::move(done));
  }

 private:
  std::unique_ptr<HttpClient> inner_ = quillet::platform::makeCurlHttpClient();
};

class Cloning : public ::testing::Test {
 protected:
  void SetUp() override {
    speech_ = quillet::platform::testing::spokenSamples(kPhrase);
    if (speech_.size() < 16000 * 4) GTEST_SKIP() << "espeak-ng and sox are needed";
    tts_.modelsFrom(synthesisSet()).cloning(true).httpClient(std::make_shared<DirectClient>());
    tts_.load();
  }
  std::vector<float> speech_;
  TextToSpeech tts_;
};

TEST_F(Cloning, UsesAShortClipAsItIsAndCutsALongOneWithTheCore) {
  EXPECT_FALSE(tts_.isCloned());
  EXPECT_NEAR(spokenLevel(tts_), 0.5f, 1e-3f);  // the default cloning voice
  ASSERT_LE(speech_.size(), TextToSpeech::longestClipUsedAsIs);
  tts_.cloneFrom(speech_, 16000, std::string("the quick brown fox"));
  EXPECT_TRUE(tts_.isCloned());
  EXPECT_NEAR(spokenLevel(tts_), rms(speech_), 1e-3f);
  tts_.load();  // with a clip, every load makes the clone synthesizer
  EXPECT_NEAR(spokenLevel(tts_), rms(speech_), 1e-3f);

  // Past ten seconds the core picks the four seconds that hold the most speech.
  std::vector<float> longer = speech_;
  longer.resize(16000 * 12, 0.0f);
  const int32_t probe = LarkspurAPI::shared()->createTTSSynthesizer("en", {{"g2p_root", synthesisSet().string()}});
  const SpeechClip expected = LarkspurAPI::shared()->extractSpeechClip(longer, 16000, probe, 4.0, 2.0);
  LarkspurAPI::shared()->freeTTSSynthesizer(probe);
  ASSERT_TRUE(expected.found);
  EXPECT_EQ(expected.samples.size(), 64000u);
  tts_.cloneFrom(longer, 16000);
  EXPECT_NEAR(spokenLevel(tts_), rms(expected.samples), 1e-3f);

  expectError([&] { tts_.cloneFrom(std::vector<float>(16000 * 12, 0.0f), 16000); }, LarkspurError::Kind::custom,
              "Couldn't find enough speech in that recording to clone from.");
}

TEST_F(Cloning, ReadsWavFilesAndUrlsAndRemovesWhatItFetched) {
  testing::TempFolder folder;
  const auto wav = folder.path() / "voice.wav";
  ASSERT_TRUE(quillet::platform::testing::writeSpokenWav(kPhrase, wav));
  tts_.cloneFrom(wav);
  const float level = spokenLevel(tts_);
  EXPECT_GT(level, 0.01f);
  tts_.cloneFromURL("file://" + wav.string());
  EXPECT_NEAR(spokenLevel(tts_), level, 1e-3f);

  std::ifstream in(wav, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  quillet::platform::testing::HttpTestServer server;
  server.script("/voice.wav", {200, {}, bytes});
  quillet::platform::testing::HttpScript huge{200, {}, "x"};
  huge.contentLengthText = "999999999999";
  server.script("/huge.wav", huge);
  tts_.cloneFromURL(server.url("/voice.wav"));
  EXPECT_NEAR(spokenLevel(tts_), level, 1e-3f);
  try {
    tts_.cloneFromURL(server.url("/missing.wav"));
    ADD_FAILURE() << "a 404 was taken";
  } catch (const AssetDownloadError& e) {
    EXPECT_EQ(e.description(), "HTTP 404 fetching missing.wav");
  }
  expectError([&] { tts_.cloneFromURL(server.url("/huge.wav")); }, LarkspurError::Kind::custom,
              "The recording at " + server.url("/huge.wav") + " is larger than 64 MB.");
  expectError([&] { tts_.cloneFromURL("ftp://example.com/voice.wav"); }, LarkspurError::Kind::custom,
              "Only file, http and https addresses can be cloned from: ftp://example.com/voice.wav");
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
    EXPECT_EQ(entry.path().filename().string().rfind("larkspur-clone-", 0), std::string::npos) << entry.path();
}

TEST_F(Cloning, TakesTheClipOfAReadyVoiceClone) {
  auto clone = tts_.startCloning();
  bool ready = false;
  clone->onReady([&] { ready = true; });
  expectError([&] { tts_.cloneFrom(*clone); }, LarkspurError::Kind::custom,
              "That VoiceClone has not captured enough speech yet \u2014 wait for onReady.");
  std::vector<float> padded = speech_;
  padded.resize(16000 * 8, 0.0f);
  for (size_t at = 0; at < padded.size() && !ready; at += 4096)
    clone->addAudio(std::vector<float>(padded.begin() + at, padded.begin() + std::min(at + 4096, padded.size())), 16000);
  ASSERT_TRUE(ready);
  tts_.cloneFrom(*clone, std::string(""));
  EXPECT_NEAR(spokenLevel(tts_), rms(*clone->audio()), 1e-3f);
}

// A VoiceClone searches with the synthesizer there is now: cloning from it replaces (and
// frees) the one it was started with, and it still records after a reset.
TEST_F(Cloning, AVoiceCloneRecordsAgainAfterItsClipReplacedTheSynthesizer) {
  auto clone = tts_.startCloning();
  std::vector<float> padded = speech_;
  padded.resize(16000 * 8, 0.0f);
  auto record = [&] {
    for (size_t at = 0; at < padded.size() && !clone->isReady(); at += 4096)
      clone->addAudio(std::vector<float>(padded.begin() + at, padded.begin() + std::min(at + 4096, padded.size())),
                      16000);
  };
  record();
  ASSERT_TRUE(clone->isReady());
  const int32_t first = clone->ttsHandle();
  tts_.cloneFrom(*clone);
  EXPECT_NE(clone->ttsHandle(), first);
  clone->reset();
  record();
  ASSERT_TRUE(clone->isReady());
  tts_.cloneFrom(*clone);
  EXPECT_NEAR(spokenLevel(tts_), rms(*clone->audio()), 1e-3f);
}

// A clip the core refuses is not kept: isCloned() stays as it was, and a later load() makes
// the synthesizer there was before (it does not retry the refused clip).
TEST(CloningFailures, AClipTheCoreRefusesIsNotKept) {
  TextToSpeech tts;
  tts.modelsFrom(synthesisSet()).cloning(true);
  tts.load();
  const char* refused = "Failed to create TTS synthesizer from memory: Invalid argument";
  expectError([&] { tts.cloneFrom(std::vector<float>{}, 16000); }, LarkspurError::Kind::custom, refused);
  EXPECT_FALSE(tts.isCloned());
  tts.load();  // the default cloning voice, as before
  EXPECT_NEAR(spokenLevel(tts), 0.5f, 1e-3f);

  tts.cloneFrom(std::vector<float>(16000, 0.2f), 16000);
  expectError([&] { tts.cloneFrom(std::vector<float>{}, 16000); }, LarkspurError::Kind::custom, refused);
  EXPECT_TRUE(tts.isCloned());
  tts.load();  // the clip that worked
  EXPECT_NEAR(spokenLevel(tts), 0.2f, 1e-3f);
}

// What the core is given as the clone's transcript at each synthesizer it makes: a clip
// without one drops the previous clip's, and a failed clone keeps the working clip's.
TEST(CloningFailures, TheTranscriptGoesWithItsClip) {
  testing::FakeCore core;
  testing::TempFolder folder;
  TextToSpeech tts(core.api());
  tts.modelsFrom(folder.path()).cloning(true);
  tts.load();
  auto option = [&](const char* wanted) -> std::optional<std::string> {
    for (const auto& [name, value] : core.manifestCalls["synth-memory"].options)
      if (name == wanted) return value;
    return std::nullopt;
  };
  auto madeWith = [&] { return option("zipvoice_clone_transcript"); };
  const std::vector<float> clip(16000, 0.1f);
  tts.cloneFrom(clip, 16000, std::string("first words"));
  EXPECT_EQ(madeWith(), "first words");
  tts.load();
  EXPECT_EQ(madeWith(), "first words");
  tts.cloneFrom(clip, 16000);
  EXPECT_EQ(madeWith(), std::nullopt);
  tts.load();
  EXPECT_EQ(madeWith(), std::nullopt);

  const std::vector<float> kept(16000, 0.3f);
  tts.cloneFrom(kept, 16000, std::string("kept words"));
  core.cloneSynthesizerResult = -1;
  EXPECT_THROW(tts.cloneFrom(clip, 16000, std::string("other words")), LarkspurError);
  core.cloneSynthesizerResult = 6;
  EXPECT_TRUE(tts.isCloned());
  tts.load();
  EXPECT_EQ(madeWith(), "kept words");
  // Compared as a whole: a mismatch would print 64 kB of bytes.
  EXPECT_TRUE(option(TextToSpeech::cloneAudioKey) ==
              std::string(reinterpret_cast<const char*>(kept.data()), kept.size() * sizeof(float)))
      << "the synthesizer was not made from the clip that worked";
}

TEST(CloningMisuse, IsRefusedWithItsSentence) {
  TextToSpeech catalogue;
  catalogue.modelsFrom(synthesisSet());
  const std::vector<float> clip(16000, 0.1f);
  const char* notCloning =
      "Call cloning() before load() to use cloneFrom. Catalog voices and cloning are separate synthesizer modes.";
  expectError([&] { catalogue.cloneFrom(clip, 16000); }, LarkspurError::Kind::custom, notCloning);
  expectError([&] { catalogue.cloneFromURL("https://example.com/a.wav"); }, LarkspurError::Kind::custom, notCloning);
  expectError([&] { catalogue.startCloning(); }, LarkspurError::Kind::custom,
              "Call cloning() before load() to use startCloning. Catalog voices and cloning are separate synthesizer "
              "modes.");
  catalogue.cloning(true);
  expectError([&] { catalogue.cloneFrom(clip, 16000); }, LarkspurError::Kind::custom, "Call load() before cloning.");
  expectError([&] { catalogue.startCloning(); }, LarkspurError::Kind::custom, "Call load() before startCloning().");
  // A catalogue voice turns cloning mode off again.
  catalogue.voice("quiet");
  expectError([&] { catalogue.startCloning(); }, LarkspurError::Kind::custom,
              "Call cloning() before load() to use startCloning. Catalog voices and cloning are separate synthesizer "
              "modes.");
}

}  // namespace
}  // namespace larkspur::voice
