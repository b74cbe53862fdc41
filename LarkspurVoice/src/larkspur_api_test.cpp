// The bridge on the scripted core: result codes, transcript copies and the marshalling of
// the entry points the linked core does not offer; and those entry points on the real core.
#include <gtest/gtest.h>

#include <cstring>

#include "core_entries.h"
#include "larkspur/voice/larkspur_api.h"
#include "testing/fake_core.h"

namespace larkspur::voice {
namespace {

using testing::FakeCore;
using testing::FakeLine;

// Runs a call that must fail and returns a copy of its LarkspurError, so a test can check kind,
// message and code together. An exception of another type passes through and fails the test. When
// nothing is thrown, the failure is recorded without stopping the test, and an error with code 0
// and no text lets the caller go on.
template <typename F>
LarkspurError thrown(F&& f) {
  try {
    f();
  } catch (const LarkspurError& e) {
    return e;
  }
  ADD_FAILURE() << "nothing thrown";
  return LarkspurError::custom("", 0);
}

// Each row runs through checkError() and must keep its code in the exception, even for the kinds
// whose factory is given only a message. The row with -7 covers a negative code that has no case
// of its own, which must show its number in the text.
TEST(CheckError, MapsEachCode) {
  struct Case {
    int32_t code;
    LarkspurError::Kind kind;
    const char* message;
  };
  const Case cases[] = {
      {-1, LarkspurError::Kind::unknown, "Unknown error"},
      {-2, LarkspurError::Kind::invalidHandle, "Invalid handle"},
      {-3, LarkspurError::Kind::invalidArgument, "Invalid argument"},
      {-4, LarkspurError::Kind::busy,
       "A streaming reply is in flight. Finish it with endInput(), or drop it with cancelStream()."},
      {-7, LarkspurError::Kind::custom, "Unknown error code: -7"},
  };
  for (const Case& c : cases) {
    const LarkspurError e = thrown([&] { checkError(c.code); });
    EXPECT_EQ(e.kind(), c.kind);
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.errorCode(), c.code);
  }
  // Zero and positive values are results, so they must pass without a throw; a positive one can be
  // a handle, as with loadTranscriber() further down.
  EXPECT_NO_THROW(checkError(0));
  EXPECT_NO_THROW(checkError(3));
}

// The raw values 0 and 5 both map to a model, and the first value past 5 gives an empty result
// instead of a cast to something undefined.
TEST(ModelArchTest, RawValues) {
  EXPECT_EQ(modelArchFromRaw(5), ModelArch::mediumStreaming);
  EXPECT_EQ(modelArchFromRaw(0), ModelArch::tiny);
  EXPECT_FALSE(modelArchFromRaw(6));
}

// Feeds one transcript with awkward contents through the scripted core and checks the C++ copy.
// Null text, a null word, an oversized sample count and malformed UTF-8 must each give a usable
// value, with no line or word left out.
TEST(LinesFromCore, CopiesEveryFieldAndCapsAudio) {
  EXPECT_TRUE(LarkspurAPI::lines(nullptr).empty());
  // A record without lines has a null array, so the count has to be checked before the array is
  // read.
  transcript_t empty{nullptr, 0};
  EXPECT_TRUE(LarkspurAPI::lines(&empty).empty());

  FakeCore core;
  FakeLine huge;
  huge.text.reset();
  huge.hasAudioPointer = true;
  // Two million samples above the limit: the copy must stop at 10,000,000 and keep the line.
  huge.audioCount = 12'000'000;
  huge.isComplete = 2;
  // The word without text stays in the list as an empty string, so two words go in and two come
  // out at the same positions.
  huge.words = {std::nullopt, std::string("word")};
  huge.spans = {transcript_span_t{1.5f, 2.0f, 77, 3, 4, 9}};
  huge.latencyMs = 12;
  FakeLine pointerWithoutAudio;
  pointerWithoutAudio.hasAudioPointer = true;
  // The bytes C3 A9 are valid UTF-8 and stay as they are. The byte FF can't occur in UTF-8, so it
  // is replaced by U+FFFD, which is EF BF BD in the expected text.
  pointerWithoutAudio.text = "caf\xC3\xA9 \xFF";
  // The queued pass is what the next transcribeStream() call hands back through the record
  // pointer.
  core.passes.push_back({huge, pointerWithoutAudio});
  transcript_t* record = nullptr;
  ASSERT_EQ(core.api()->transcribeStream(1, 7, 0, &record), 0);
  const auto lines = LarkspurAPI::lines(record);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "");
  ASSERT_TRUE(lines[0].audioData);
  EXPECT_EQ(lines[0].audioData->size(), 10'000'000u);
  EXPECT_TRUE(lines[0].isComplete);  // a change byte of 2 reads as true
  EXPECT_FALSE(lines[0].isNew);
  ASSERT_EQ(lines[0].words.size(), 2u);
  EXPECT_EQ(lines[0].words[0].word, "");
  EXPECT_EQ(lines[0].words[1].word, "word");
  ASSERT_EQ(lines[0].speakerSpans.size(), 1u);
  EXPECT_EQ(lines[0].speakerSpans[0], (SpeakerSpan{1.5f, 2.0f, 77, 3, 4, 9}));
  EXPECT_EQ(lines[0].lastTranscriptionLatencyMs, 12u);
  EXPECT_FALSE(lines[1].audioData);  // a pointer with count 0 gives no audio at all
  EXPECT_EQ(lines[1].text, "caf\xC3\xA9 \xEF\xBF\xBD");
}

// Runs one row per change byte, plus two rows that have none set. A completed line alone isn't a
// change: row 1 is complete and still left out.
TEST(LinesFromCore, ChangedLinesAreThoseWithAChangeByteSetInTheirOrder) {
  EXPECT_TRUE(LarkspurAPI::changedLines(nullptr).empty());
  struct Case {
    uint64_t id;
    uint8_t isComplete, isUpdated, isNew, hasTextChanged, hasSpeakerChanged;
    bool kept;
  };
  const Case cases[] = {
      {1, 1, 0, 0, 0, 0, false},  // complete and untouched: no event, not copied
      {2, 0, 1, 0, 0, 0, true},   // updated
      {3, 0, 0, 0, 0, 0, false},  // open and untouched
      {4, 0, 0, 1, 0, 0, true},   // new
      {5, 1, 0, 0, 2, 0, true},   // text changed (any non-zero byte)
      {6, 1, 0, 0, 0, 1, true},   // speakers changed
  };
  FakeCore core;
  std::vector<FakeLine> pass;
  for (const Case& c : cases) {
    FakeLine line;
    line.id = c.id;
    line.isComplete = c.isComplete;
    line.isUpdated = c.isUpdated;
    line.isNew = c.isNew;
    line.hasTextChanged = c.hasTextChanged;
    line.hasSpeakerChanged = c.hasSpeakerChanged;
    // Every line gets audio, so the comparison with the full copy would show a changed line that
    // came back without its samples.
    line.hasAudioPointer = true;
    line.audioCount = 3;
    pass.push_back(line);
  }
  core.passes.push_back(pass);
  transcript_t* record = nullptr;
  ASSERT_EQ(core.api()->transcribeStream(1, 7, 0, &record), 0);
  const auto all = LarkspurAPI::lines(record);
  const auto changed = LarkspurAPI::changedLines(record);
  // The expected list is picked out of what lines() returns, so this test holds the two functions
  // to the same copy; the fields themselves are checked in the test above.
  std::vector<TranscriptLine> expected;
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].kept) expected.push_back(all[i]);
  }
  EXPECT_EQ(changed, expected);  // whole copies, audio included, in transcript order
  // Index 3 is the fourth kept line, id 6, after ids 2, 4 and 5. at() throws if fewer came back,
  // where [] would read past the end.
  ASSERT_TRUE(changed.at(3).audioData);
  EXPECT_EQ(changed.at(3).audioData->size(), 3u);
}

// Fixes the printed form to the character: whole floats keep one decimal (1.0), 0.1 prints short,
// and a speaker span shows its first four fields but not the last two.
TEST(LineDescription, PrintsTheRecordAsItsText) {
  TranscriptLine line;
  line.text = "hi there";
  line.startTime = 1.0f;
  line.duration = 0.1f;
  line.lineId = 4;
  line.isNew = true;
  line.speakerSpans = {{0.5f, 2.0f, 9, 1, 0, 2}, {2.5f, 1.0f, 10, 2, 3, 8}};
  line.lastTranscriptionLatencyMs = 30;
  const std::string expected =
      "TranscriptLine(text: hi there, startTime: 1.0, duration: 0.1, lineId: 4, isComplete: false, isUpdated: false, "
      "isNew: true, hasTextChanged: false, haveSpeakersChanged: false, speakerSpans: [(start: 0.5, duration: 2.0, "
      "speakerId: 9, speakerIndex: 1), (start: 2.5, duration: 1.0, speakerId: 10, speakerIndex: 2)], "
      "lastTranscriptionLatencyMs: 30)";
  EXPECT_EQ(line.description(), expected);
  // Lines are joined by a line break, with none after the last one.
  EXPECT_EQ((Transcript{{line, line}}).description(), "Transcript(lines: " + expected + "\n" + expected + ")");
}

// Checks what reaches the core when a transcriber is loaded, and how the failures of loading, key
// terms and context are worded.
TEST(LoaderMarshalling, OptionsKeyTermsAndContext) {
  FakeCore core;
  EXPECT_EQ(core.api()->loadTranscriber("/m", ModelArch::baseStreaming, std::nullopt, 30000), 1);
  EXPECT_TRUE(core.loadOptionsNull);
  EXPECT_EQ(core.loadArch, 3u);
  // An empty option list must look the same to the core as no list at all: a null pointer.
  core.api()->loadTranscriber("/m", ModelArch::tiny, std::vector<TranscriberOption>{}, 30000);
  EXPECT_TRUE(core.loadOptionsNull);
  core.api()->loadTranscriber("/m", ModelArch::tiny, std::vector<TranscriberOption>{{"a", "1"}, {"b", "2"}}, 30000);
  EXPECT_FALSE(core.loadOptionsNull);
  EXPECT_EQ(core.loadOptions, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "2"}}));

  // A failed load is always reported as kind custom, with the call's own prefix before the core's
  // text. checkError() would have made -3 an invalidArgument, so callers have to tell load
  // failures apart by errorCode().
  core.loadResult = -3;
  LarkspurError e = thrown([&] { core.api()->loadTranscriber("/m", ModelArch::tiny, std::nullopt, 30000); });
  EXPECT_EQ(e.kind(), LarkspurError::Kind::custom);
  EXPECT_EQ(e.message(), "Failed to load transcriber: Invalid argument");
  EXPECT_EQ(e.errorCode(), -3);
  core.loadResult = -9;  // the core has no text for it
  e = thrown([&] { core.api()->loadTranscriber("/m", ModelArch::tiny, std::nullopt, 30000); });
  EXPECT_EQ(e.message(), "Failed to load transcriber: Unknown error");
  core.keytermsResult = -2;
  e = thrown([&] { core.api()->setKeyterms(1, "a,b"); });
  EXPECT_EQ(e.message(), "Failed to set key terms: Invalid handle");
  EXPECT_EQ(e.errorCode(), -2);
  core.contextResult = -1;
  e = thrown([&] { core.api()->setContext(1, "ctx", 4); });
  EXPECT_EQ(e.message(), "Failed to set context: Unknown error");
}

// The scripted core answers from its manifests map, as a result code with optional text, and notes
// the arguments of each call under the same sort of key. The test reads those notes to see what
// was passed as null.
TEST(SynthesisMarshalling, ManifestsUtterancesAndSynthesizers) {
  FakeCore core;
  const auto& api = *core.api();
  // No text from the core: each method's fallback.
  core.manifests["stt"] = {0, std::nullopt};
  core.manifests["tts"] = {0, std::nullopt};
  core.manifests["voices"] = {0, std::nullopt};
  core.manifests["diarization"] = {0, std::nullopt};
  // A missing manifest becomes an empty JSON value, so callers can parse the result either way. It
  // is an object for speech-to-text, voices and diarization, but an array for the text-to-speech
  // dependencies.
  EXPECT_EQ(api.sttDependencies(std::nullopt, {}, "{}"), "{}");
  EXPECT_FALSE(core.manifestCalls["stt"].name);
  EXPECT_TRUE(core.manifestCalls["stt"].optionsNull);
  EXPECT_EQ(api.ttsDependencies("en", {{"voice", "v"}}), "[]");
  EXPECT_EQ(core.manifestCalls["tts"].options, (std::vector<std::pair<std::string, std::string>>{{"voice", "v"}}));
  EXPECT_EQ(api.ttsVoices("en", {}), "{}");
  EXPECT_EQ(api.diarizationDependencies(), "{}");
  // The code is looked at before the text: with -3 the string is dropped and the error is thrown.
  // Here the kind is invalidArgument, not the custom kind of the loaders.
  core.manifests["g2p"] = {-3, std::string("ignored")};
  EXPECT_EQ(thrown([&] { api.g2pDependencies("xx", {}, ""); }).kind(), LarkspurError::Kind::invalidArgument);

  // Utterances: a JSON array of strings, anything else an empty list.
  const std::pair<std::optional<std::string>, std::vector<std::string>> splits[] = {
      {std::string(R"(["One.", "Two."])"), {"One.", "Two."}},
      {std::string(R"(["One.", 2])"), {}},
      {std::string("{}"), {}},
      {std::string("not json"), {}},
      {std::nullopt, {}},
  };
  // An array with a single non-string element gives an empty list, not the strings that came
  // before it.
  for (const auto& [text, expected] : splits) {
    core.manifests["split"] = {0, text};
    EXPECT_EQ(api.splitUtterances("One. Two.", "", {}), expected);
  }
  EXPECT_FALSE(core.manifestCalls["split"].name);  // an empty language goes as null

  // With no options from the caller the synthesizer still gets some: the first has the value "0/0"
  // and the last "30000".
  EXPECT_EQ(api.createTTSSynthesizer("en", {}), 5);
  EXPECT_EQ(core.manifestCalls["synth"].options.back().second, "30000");
  EXPECT_EQ(core.manifestCalls["synth"].options.front().second, "0/0");
  core.synthesizerResult = -3;
  LarkspurError e = thrown([&] { api.createTTSSynthesizer("en", {}); });
  EXPECT_EQ(e.message(), "Failed to create TTS synthesizer: Invalid argument");

  const uint8_t a[] = {'x', 'y'};
  // The call count is taken first, to prove that the mismatch of two names and one buffer is
  // caught before the core is reached.
  const int before = core.synthesizerCalls;
  e = thrown([&] { api.createTTSSynthesizerFromMemory("en", {"a.bin", "b.bin"}, {a}, {2, 2}, {}); });
  EXPECT_EQ(e.kind(), LarkspurError::Kind::invalidArgument);
  EXPECT_EQ(core.synthesizerCalls, before);  // the core was not called
  EXPECT_EQ(api.createTTSSynthesizerFromMemory("en", {"a.bin"}, {a}, {2}, {}), 6);
  EXPECT_TRUE(core.manifestCalls["synth-memory"].optionsNull);
  // The scripted core notes the file name with the bytes it was given, which shows that pointer
  // and size arrived as a pair.
  EXPECT_EQ(core.manifestCalls["synth-memory"].options.back(), (std::pair<std::string, std::string>{"a.bin", "xy"}));

  e = thrown([&] { api.createEmbeddingModel("/e", 1, "v"); });
  EXPECT_EQ(e.message(), "Failed to create embedding model: Unknown error");
  EXPECT_EQ(e.errorCode(), -7);
  EXPECT_EQ(api.calculateEmbedding(1, "text"), (std::vector<float>{1, 2, 3}));
  // Two empty vectors are refused although their sizes agree, which is why the message reads 0 vs
  // 0. This check and the next are made in the bridge, so the core's call counter stays at zero.
  e = thrown([&] { api.embeddingDistance(1, {}, {}); });
  EXPECT_EQ(e.message(), "Embedding sizes differ: 0 vs 0");
  EXPECT_EQ(e.errorCode(), -3);
  EXPECT_EQ(thrown([&] { api.embeddingDistance(1, {1}, {1, 2}); }).message(), "Embedding sizes differ: 1 vs 2");
  EXPECT_EQ(core.embeddingDistanceCalls, 0);
  EXPECT_EQ(api.embeddingDistance(1, {1, 2}, {3, 4}), 2.0f);

  const SpeechSamples speech = api.textToSpeech(1, "hi", {});
  EXPECT_EQ(speech.samples, (std::vector<float>{0.5f, -0.5f}));
  EXPECT_EQ(speech.sampleRate, 22050);
  EXPECT_EQ(thrown([&] { api.phonemesToSpeech(1, "h", {}); }).kind(), LarkspurError::Kind::busy);

  // The handle picks the scripted answer. Having no chunk is a normal outcome and comes back as a
  // value with its reason; only a real error code, such as -2, throws.
  const auto chunk = api.ttsNextChunk(0);
  ASSERT_TRUE(std::holds_alternative<TTSChunk>(chunk));
  EXPECT_EQ(std::get<TTSChunk>(chunk).samples.size(), 2u);
  EXPECT_EQ(std::get<TTSChunk>(chunk).text, "");
  EXPECT_TRUE(std::get<TTSChunk>(chunk).isFinal);
  EXPECT_EQ(std::get<TTSNoChunk>(api.ttsNextChunk(1)), TTSNoChunk::notYetBuffered);
  EXPECT_EQ(std::get<TTSNoChunk>(api.ttsNextChunk(2)), TTSNoChunk::endOfStream);
  EXPECT_EQ(std::get<TTSNoChunk>(api.ttsNextChunk(3)), TTSNoChunk::cancelled);
  EXPECT_EQ(thrown([&] { api.ttsNextChunk(-2); }).kind(), LarkspurError::Kind::invalidHandle);

  // The two durations travel as text options in their shortest form, so 4.5 becomes "4.5" and 1
  // becomes "1" without decimals.
  const SpeechClip clip = api.extractSpeechClip({0.1f, 0.2f, 0.3f}, 16000, 5, 4.5, 1);
  EXPECT_TRUE(clip.found);
  EXPECT_EQ(clip.samples, (std::vector<float>{0.75f, 0.75f, 0.75f}));
  EXPECT_EQ(clip.clipTiming[0], 42);
  EXPECT_EQ(clip.transcript, "clip words");
  EXPECT_EQ(core.manifestCalls["clip"].options,
            (std::vector<std::pair<std::string, std::string>>{{"clip_duration_seconds", "4.5"},
                                                              {"minimum_speech_seconds", "1"}}));
}

// The shared instance is over the core loaded at run time; in this program, which links the
// core, that is the same library: every slot the linked table fills, the loaded one fills too.
TEST(RealCore, TheLoadedTableFillsEverySlotOfTheLinkedOne) {
  const CoreFunctions linked = linkedCoreFunctions();
  const CoreFunctions loaded = loadedCoreFunctions();
  EXPECT_EQ(loaded.unavailable, "");
// Compares whether both slots are filled, not the addresses, and adds the entry's name to the
// failure text, because the list macro puts every check on one source line.
#define LARKSPUR_SAME_SLOT(slot, entry) EXPECT_EQ(loaded.slot != nullptr, linked.slot != nullptr) << #entry;
  LARKSPUR_PLAIN_ENTRIES(LARKSPUR_SAME_SLOT)
#undef LARKSPUR_SAME_SLOT
  EXPECT_NE(loaded.calculateEmbedding, nullptr);
  EXPECT_NE(loaded.ttsNextChunk, nullptr);
  EXPECT_NE(loaded.extractSpeechClip, nullptr);
  // Calling through both tables shows that the slots lead to working functions. The error texts
  // are compared by content, since the pointers may differ.
  EXPECT_EQ(loaded.getVersion(), linked.getVersion());
  EXPECT_STREQ(loaded.errorToString(-2), linked.errorToString(-2));
}

// A core whose library could not be loaded says so on every call, instead of naming the
// entry point as one the core does not offer.
TEST(RealCore, ALibraryThatCouldNotBeLoadedIsNamedOnEveryCall) {
  // No entry point is set here, only the reason why the library is missing.
  CoreFunctions none;
  none.unavailable = "liblarkspur.so: cannot open shared object file: No such file or directory";
  const LarkspurAPI api(none);
  const std::string said = "The speech library is not available: " + none.unavailable;
  // All three calls must give the same sentence, so the reason has to be looked at before a
  // missing slot is.
  EXPECT_EQ(thrown([&] { api.version(); }).message(), said);
  EXPECT_EQ(thrown([&] { api.diarizationDependencies(); }).message(), said);
  EXPECT_EQ(thrown([&] { api.sttDependencies("en", {}, ""); }).message(), said);
}

// Uses the shared instance with the real library to show that arguments and results survive the
// trip, including catalogue calls and the error for a handle that was never created.
TEST(RealCore, EntryPointsAreReached) {
  const auto& api = *LarkspurAPI::shared();
  EXPECT_EQ(api.version(), 30000);
  EXPECT_EQ(thrown([&] { api.calculateEmbedding(424242, "a"); }).kind(), LarkspurError::Kind::invalidHandle);
  // The catalogue entry points it has are reached.
  const std::string manifest = api.diarizationDependencies();
  EXPECT_NE(manifest.find("/diarization-community1"), std::string::npos);
  EXPECT_EQ(api.ttsVoices("en", {}), R"({"en":["zipvoice_american_female"]})");
  // The core answers this one with a comma-separated list and not JSON; the bridge hands the text
  // on as it is.
  EXPECT_EQ(api.g2pDependencies("en", {}, ""), "g2p/en/g2p.ort,g2p/en/graphemes.bin,g2p/en/phonemes.bin");
  EXPECT_EQ(api.splitUtterances("One. Two.", "en", {}), (std::vector<std::string>{"One.", "Two."}));
  EXPECT_EQ(thrown([&] { api.ttsNextChunk(424242); }).kind(), LarkspurError::Kind::invalidHandle);
}

}  // namespace
}  // namespace larkspur::voice
