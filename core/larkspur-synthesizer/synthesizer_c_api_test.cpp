// The synthesis entry points on the generated set: predicted tones, the streaming reply, the
// catalogue, and what bad input and broken sets get.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "larkspur-c-api/c_boundary.h"
#include "larkspur-synthesizer/speech_synthesizer.h"
#include "larkspur-synthesizer/synthesis_test_support.h"

namespace larkspur {
namespace {

using testing::kSynthesisRate;
using testing::kSynthesisSet;
using testing::letter_ids;
using testing::make_synthesizer;
using testing::max_difference;
using testing::predicted_tones;

// The outcome of a one-shot call in memory the test owns, so that nothing has to be freed after a
// failed check.
struct Audio {
  int32_t code = 0;
  std::vector<float> samples;
  int32_t rate = 0;
};

Audio speak(int32_t handle, const char* text, bool phonemes = false) {
  float* samples = nullptr;
  uint64_t count = 0;
  Audio out;
  // Both entry points have the same signature, so the flag only picks which one is called.
  out.code = (phonemes ? larkspur_phonemes_to_speech : larkspur_text_to_speech)(handle, text, nullptr, 0, &samples,
                                                                               &count, &out.rate);
  // The samples are copied out before the buffer goes back. After a failed call the pointer is
  // still null, so nothing is copied and the free gets null.
  if (samples) out.samples.assign(samples, samples + count);
  larkspur_free_buffer(samples);
  return out;
}

// Takes over a string handed out by the library: copies it and frees the original. The pointer
// passed in must not be used again, which is why the tests refill `out` before each use.
std::string taken(char* text) {
  std::string out = text ? text : "";
  larkspur_free_buffer(text);
  return out;
}

// A copy of one streamed chunk, so that a test can compare several of them without holding library
// pointers across calls.
struct Chunk {
  std::vector<float> samples;
  std::string text;
  uint64_t id;
  bool final;
};

// Gives each test a fresh synthesizer with the default voice, so no streaming state carries over
// from one test to the next.
class Synthesizer : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = make_synthesizer();
    // A fatal failure here skips the test body, but TearDown still runs and then frees a negative
    // handle, which has no effect.
    ASSERT_GE(handle_, 0);
  }
  void TearDown() override { larkspur_free_tts_synthesizer(handle_); }

  // The chunks until the first answer that is not a chunk, which `end` receives.
  std::vector<Chunk> drain(int32_t* end) {
    std::vector<Chunk> out;
    // Any non-zero code ends the loop, NOT_READY included, so a test can drain what is queued in
    // the middle of a reply and push more afterwards.
    while (true) {
      const larkspur_tts_chunk_t* chunk = nullptr;
      const int32_t code = larkspur_tts_next_chunk(handle_, 0, &chunk);
      if (code != 0) {
        *end = code;
        return out;
      }
      out.push_back({std::vector<float>(chunk->samples, chunk->samples + chunk->sample_count), chunk->text,
                     chunk->utterance_id, chunk->is_final != 0});
      // Checked on every chunk, so each test that drains also covers the sample rate.
      EXPECT_EQ(chunk->sample_rate, kSynthesisRate);
    }
  }
  int32_t handle_ = -1;
};

TEST_F(Synthesizer, TextAndPhonemesGiveThePredictedTones) {
  // The expected ids are h e l o w o r l d and a b b a, 13 in all, which makes 13 * 1200 = 15600
  // samples. Capitals and punctuation add no sound.
  const Audio text = speak(handle_, "Hello, world! Ab ba.");
  ASSERT_EQ(text.code, 0);
  EXPECT_EQ(text.rate, kSynthesisRate);
  // "hello" merges its double l; the gap lets "b" repeat across words.
  std::vector<int64_t> ids = letter_ids("hello world");
  for (int64_t id : letter_ids("ab ba")) ids.push_back(id);
  // max_difference returns infinity when the lengths differ, so this one check covers the number
  // of samples as well as their values.
  EXPECT_LT(max_difference(text.samples, predicted_tones(ids)), 1e-4f);

  // Shows the longest match: "dʒ", "tʃ" and "ks" each give a single id (10, 3 and 24), although
  // "k" on its own is a phoneme too and gives 11.
  const Audio phonemes = speak(handle_, "h \u025B l \u0254 dʒ tʃ ks k", true);
  ASSERT_EQ(phonemes.code, 0);
  EXPECT_LT(max_difference(phonemes.samples, predicted_tones({8, 5, 12, 15, 10, 3, 24, 11})), 1e-4f);

  // Punctuation alone is valid input with nothing to say, so the result is success with no
  // samples.
  const Audio nothing = speak(handle_, "... !?");
  EXPECT_EQ(nothing.code, 0);
  EXPECT_TRUE(nothing.samples.empty());
}

TEST_F(Synthesizer, VoicesSetTheLevel) {
  const larkspur_option_t quiet = {"voice", "quiet"};
  const int32_t other = make_synthesizer({quiet});
  ASSERT_GE(other, 0);
  // The "quiet" voice has level 0.25, half of the default 0.5 in predicted_tones; the tones
  // themselves are the same.
  EXPECT_LT(max_difference(speak(other, "abc").samples, predicted_tones(letter_ids("abc"), 0.25f)), 1e-4f);
  larkspur_free_tts_synthesizer(other);
  // A freed handle must be recognised as dead and give an error code, not reach the destroyed
  // synthesizer.
  EXPECT_EQ(speak(other, "abc").code, LARKSPUR_ERROR_INVALID_HANDLE);
}

TEST_F(Synthesizer, StreamsSentencesInOrderWithLongOnesInSeveralChunks) {
  EXPECT_EQ(larkspur_tts_is_streaming(handle_), 0);
  int32_t end = 0;
  // Before the first push there is no reply, and that reads as "not ready", not as the end of a
  // stream.
  EXPECT_TRUE(drain(&end).empty());
  EXPECT_EQ(end, LARKSPUR_TTS_NOT_READY);

  // Only the first sentence is complete. The second has no end yet, so it stays pending and must
  // not show up in the first drain.
  ASSERT_EQ(larkspur_tts_push_text(handle_, "Hi there. Abcdefghijklmnopq"), 0);
  EXPECT_EQ(larkspur_tts_is_streaming(handle_), 1);
  // One-shot speech is refused for as long as the reply is open, whether or not audio is waiting.
  EXPECT_EQ(speak(handle_, "blocked").code, LARKSPUR_ERROR_BUSY);
  std::vector<Chunk> first = drain(&end);
  EXPECT_EQ(end, LARKSPUR_TTS_NOT_READY);
  ASSERT_EQ(first.size(), 1u);  // "Hi there." is 7 phonemes: one run
  EXPECT_EQ(first[0].text, "Hi there.");
  // Utterance ids count from 1 within the reply; the second sentence gets 2 below.
  EXPECT_EQ(first[0].id, 1u);
  EXPECT_TRUE(first[0].final);
  EXPECT_LT(max_difference(first[0].samples, predicted_tones(letter_ids("hi there"))), 1e-4f);

  // This continues the word from the first push. The two pieces must join without a gap, as the
  // full text expected on the first chunk shows.
  ASSERT_EQ(larkspur_tts_push_text(handle_, "rstuvwxyz!"), 0);
  ASSERT_EQ(larkspur_tts_end_input(handle_), 0);
  // Text pushed after the end of input would never be spoken: it is refused.
  EXPECT_EQ(larkspur_tts_push_text(handle_, "Too late."), LARKSPUR_ERROR_INVALID_ARGUMENT);
  std::vector<Chunk> second = drain(&end);
  EXPECT_EQ(end, LARKSPUR_TTS_END_OF_STREAM);
  // 26 letters in runs of 8: four chunks, the text on the first, final on the last.
  ASSERT_EQ(second.size(), 4u);
  std::vector<float> joined;
  // The runs hold 8, 8, 8 and 2 phonemes. All four chunks carry the same utterance id, and only
  // the one at index 3 is final.
  for (size_t i = 0; i < second.size(); ++i) {
    EXPECT_EQ(second[i].id, 2u);
    EXPECT_EQ(second[i].text, i == 0 ? "Abcdefghijklmnopqrstuvwxyz!" : "");
    EXPECT_EQ(second[i].final, i == 3);
    joined.insert(joined.end(), second[i].samples.begin(), second[i].samples.end());
  }
  // The chunks put end to end must equal the sentence spoken in one piece, 26 * 1200 = 31200
  // samples, so nothing may be lost or added where two runs meet.
  EXPECT_LT(max_difference(joined, predicted_tones(letter_ids("abcdefghijklmnopqrstuvwxyz"))), 1e-4f);
  // Draining to the end of the stream closes the reply, which makes one-shot calls possible again.
  EXPECT_EQ(larkspur_tts_is_streaming(handle_), 0);
  EXPECT_EQ(speak(handle_, "free again").code, 0);
}

TEST_F(Synthesizer, CancelDropsTheReplyAndIsReportedOnce) {
  ASSERT_EQ(larkspur_tts_cancel(handle_), 0);  // nothing in progress: nothing happens
  int32_t end = 0;
  drain(&end);
  EXPECT_EQ(end, LARKSPUR_TTS_NOT_READY);
  // Leaves two sentences queued and "Three" pending, so the cancel has both kinds of text to drop.
  ASSERT_EQ(larkspur_tts_push_text(handle_, "One. Two. Three"), 0);
  ASSERT_EQ(larkspur_tts_cancel(handle_), 0);
  EXPECT_EQ(larkspur_tts_is_streaming(handle_), 0);
  // No chunk may come out after the cancel. The first request reports it and the second is back to
  // "not ready", as if there had been no reply.
  EXPECT_TRUE(drain(&end).empty());
  EXPECT_EQ(end, LARKSPUR_TTS_CANCELLED);
  drain(&end);
  EXPECT_EQ(end, LARKSPUR_TTS_NOT_READY);
  // A flush queues the pending text as it is.
  ASSERT_EQ(larkspur_tts_push_text(handle_, "no end yet"), 0);
  ASSERT_EQ(larkspur_tts_flush(handle_), 0);
  // The flushed text comes out without a sentence end and without end_input, as one utterance in
  // one chunk.
  const std::vector<Chunk> flushed = drain(&end);
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(flushed[0].text, "no end yet");
}

TEST_F(Synthesizer, BadInputIsRefusedAsAnInvalidArgument) {
  // A non-null marker that is never dereferenced; it makes visible that the call sets the pointer
  // to null even when it refuses the flags.
  const larkspur_tts_chunk_t* chunk = reinterpret_cast<const larkspur_tts_chunk_t*>(1);
  EXPECT_EQ(larkspur_tts_next_chunk(handle_, 1, &chunk), LARKSPUR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(chunk, nullptr);
  EXPECT_EQ(larkspur_tts_next_chunk(handle_, 0, nullptr), LARKSPUR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(larkspur_tts_push_text(handle_, nullptr), LARKSPUR_ERROR_INVALID_ARGUMENT);
  // \xC3 opens a two-byte sequence, but \x28 is a plain "(" and no continuation byte, so the text
  // is not UTF-8.
  EXPECT_EQ(larkspur_tts_push_text(handle_, "bad \xC3\x28 text"), LARKSPUR_ERROR_INVALID_ARGUMENT);
  // One byte past the limit, so the test fixes the exact bound; the one-shot limit is tested the
  // same way below.
  EXPECT_EQ(larkspur_tts_push_text(handle_, std::string(kMaxPushedTextBytes + 1, 'a').c_str()),
            LARKSPUR_ERROR_INVALID_ARGUMENT);
  // None of the refused pushes may have started a reply; otherwise the one-shot calls below would
  // answer "busy" in place of the expected code.
  EXPECT_EQ(larkspur_tts_is_streaming(handle_), 0);
  EXPECT_EQ(speak(handle_, "bad \xFF").code, LARKSPUR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(speak(handle_, std::string(kMaxOneShotTextBytes + 1, 'a').c_str()).code, LARKSPUR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(speak(handle_, "h q", true).code, LARKSPUR_ERROR_INVALID_ARGUMENT);  // "q" is no phoneme
  EXPECT_EQ(speak(handle_, nullptr).code, LARKSPUR_ERROR_INVALID_ARGUMENT);
  float* samples = nullptr;
  uint64_t count = 0;
  // The rate pointer is null, and the options are null with a count of 1; either of them is an
  // invalid argument.
  EXPECT_EQ(larkspur_text_to_speech(handle_, "a", nullptr, 1, &samples, &count, nullptr),
            LARKSPUR_ERROR_INVALID_ARGUMENT);
  // One handle is negative and one was never given out. Both must give the same code, also from
  // is_streaming, whose normal answers are 0 and 1.
  for (int32_t handle : {-1, 9999}) {
    EXPECT_EQ(larkspur_tts_push_text(handle, "a"), LARKSPUR_ERROR_INVALID_HANDLE);
    EXPECT_EQ(larkspur_tts_is_streaming(handle), LARKSPUR_ERROR_INVALID_HANDLE);
    EXPECT_EQ(larkspur_tts_next_chunk(handle, 0, &chunk), LARKSPUR_ERROR_INVALID_HANDLE);
  }
  larkspur_free_tts_synthesizer(9999);  // unknown: nothing happens
}

TEST(SynthesizerSets, BrokenSetsFailWithTheirReason) {
  // Doubles as the marker that tells the two kinds of replacement apart: a string starting with
  // this folder names a file to load, any other string is the content itself.
  const std::string bad = kSynthesisSet + "/bad/";
  // Each case swaps one file of the good set. Faults visible in the files or in a model's declared
  // outputs fail at creation; those that show only in computed values or sizes fail at the first
  // speech. In the vocabulary case the literal is split after \x05 because a hex escape would
  // otherwise take in the letters a and b, which are hex digits too.
  const struct {
    const char* name;
    const char* file;
    std::string replacement;
    int32_t create;  // result of creation
    int32_t speech;  // result of speaking when created
  } cases[] = {
      {"missing config", "tts_config.json", "", -1, 0},
      {"config not JSON", "tts_config.json", "{", -1, 0},
      {"config out of range", "tts_config.json",
       R"({"sample_rate":0,"speaker_size":4,"default_voice":"x","phonemes_per_run":8})", -1, 0},
      {"voice of the wrong size", "voices/zipvoice_american_female.bin", "abc", -1, 0},
      {"vocabulary cut short", "g2p/en/phonemes.bin", "\x05" "ab", -1, 0},
      {"not a model", "synthesizer.ort", "not a model", -1, 0},
      {"wrong output name", "synthesizer.ort", bad + "synthesizer_wrong_name.ort", -1, 0},
      {"wrong output rank", "synthesizer.ort", bad + "synthesizer_rank3.ort", -1, 0},
      {"wrong phoneme count", "g2p/en/g2p.ort", bad + "g2p_wrong_vocabulary.ort", 0, -1},
      {"output not finite", "synthesizer.ort", bad + "synthesizer_nan.ort", 0, -1},
      {"output too long", "synthesizer.ort", bad + "synthesizer_long.ort", 0, -1},
  };
  for (const auto& c : cases) {
    // A replacement naming a generated model is read from there; other text is the bytes.
    std::vector<uint8_t> bytes = c.replacement.rfind(bad, 0) == 0
                                     ? testing::file_bytes(c.replacement)
                                     : std::vector<uint8_t>(c.replacement.begin(), c.replacement.end());
    // The entry point takes arrays, so the addresses of these single variables serve as lists of
    // one element.
    const char* name = c.file;
    const uint8_t* data = bytes.data();
    const uint64_t size = bytes.size();
    const larkspur_option_t root = {"g2p_root", kSynthesisSet.c_str()};
    // The first case gives neither a folder nor files, so the config cannot be found anywhere. In
    // the others the buffer replaces one file, and the rest still comes from the folder.
    const int32_t handle = std::string(c.name) == "missing config"
                               ? larkspur_create_tts_synthesizer_from_files("en", nullptr, 0, nullptr, 0, 30000)
                               : larkspur_create_tts_synthesizer_from_memory("en", &name, 1, &data, &size, &root, 1,
                                                                             30000);
    if (c.create < 0) {
      // The expected code is -1, not -3: a broken set is a failure of the files, not of the
      // caller's arguments.
      EXPECT_EQ(handle, c.create) << c.name;
      continue;
    }
    ASSERT_GE(handle, 0) << c.name;
    // Creation succeeded, so the fault has to surface as an error code from the run and not as bad
    // audio.
    EXPECT_EQ(speak(handle, "abc").code, c.speech) << c.name;
    larkspur_free_tts_synthesizer(handle);
  }
}

// A run that fails ends its utterance: the next request goes on with the next utterance,
// not with the rest of the failed one.
TEST(SynthesizerSets, AFailedRunDropsTheRestOfItsUtterance) {
  const std::vector<uint8_t> bytes = testing::file_bytes(kSynthesisSet + "/bad/synthesizer_nan.ort");
  const char* name = "synthesizer.ort";
  const uint8_t* data = bytes.data();
  const uint64_t size = bytes.size();
  const larkspur_option_t root = {"g2p_root", kSynthesisSet.c_str()};
  const int32_t handle = larkspur_create_tts_synthesizer_from_memory("en", &name, 1, &data, &size, &root, 1, 30000);
  ASSERT_GE(handle, 0);
  // 26 letters make four runs; the short sentence one.
  ASSERT_EQ(larkspur_tts_push_text(handle, "Abcdefghijklmnopqrstuvwxyz. Abc."), 0);
  ASSERT_EQ(larkspur_tts_end_input(handle), 0);
  std::vector<int32_t> answers;
  const larkspur_tts_chunk_t* chunk = nullptr;
  // The bound keeps the test from hanging if the stream never ends; three requests are expected.
  for (int i = 0; i < 10; ++i) {
    answers.push_back(larkspur_tts_next_chunk(handle, 0, &chunk));
    if (answers.back() == LARKSPUR_TTS_END_OF_STREAM) break;
  }
  // One error for each utterance, then the end. If the failed sentence went on with its remaining
  // runs, its four runs alone would give four errors.
  EXPECT_EQ(answers, (std::vector<int32_t>{LARKSPUR_ERROR_UNKNOWN, LARKSPUR_ERROR_UNKNOWN, LARKSPUR_TTS_END_OF_STREAM}));
  larkspur_free_tts_synthesizer(handle);
}

TEST(SynthesizerSets, UnsafeNamesAndUnusableCloneAudioAreInvalidArguments) {
  const std::string root = kSynthesisSet;
  // The voice name becomes part of a file name in the set, so one that leads out of the folder is
  // refused, and so is an empty one.
  for (const char* voice : {"../../../etc/passwd", "", "zipvoice"}) {  // the clone voice needs clone audio
    const larkspur_option_t options[] = {{"g2p_root", root.c_str()}, {"voice", voice}};
    EXPECT_EQ(larkspur_create_tts_synthesizer_from_files("en", nullptr, 0, options, 2, 30000),
              LARKSPUR_ERROR_INVALID_ARGUMENT)
        << voice;
  }
  const larkspur_option_t root_only = {"g2p_root", root.c_str()};
  // The language is used in paths such as "g2p/en/g2p.ort" and follows the same rule.
  EXPECT_EQ(larkspur_create_tts_synthesizer_from_files("../en", nullptr, 0, &root_only, 1, 30000),
            LARKSPUR_ERROR_INVALID_ARGUMENT);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // In order: no audio; 5 bytes, which is no whole number of 4-byte floats; one sample that is not
  // finite; a negative rate; a rate that is no number; and 300100 samples at 1000 Hz, which last
  // 300.1 seconds.
  const struct {
    std::vector<uint8_t> bytes;
    const char* rate;
  } clips[] = {
      {{}, "16000"},
      {{1, 2, 3, 4, 5}, "16000"},
      {std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&nan), reinterpret_cast<const uint8_t*>(&nan) + 4),
       "16000"},
      {std::vector<uint8_t>(16, 0), "-5"},
      {std::vector<uint8_t>(16, 0), "fast"},
      {std::vector<uint8_t>(300 * 1000 * 4 + 400, 0), "1000"},  // past 5 minutes
  };
  for (const auto& clip : clips) {
    // Clone audio has no file in the set: it is handed over in memory under this name, as raw
    // floats.
    const char* name = "zipvoice/clone_audio";
    const uint8_t* data = clip.bytes.data();
    const uint64_t size = clip.bytes.size();
    const larkspur_option_t options[] = {
        {"g2p_root", root.c_str()}, {"voice", "zipvoice"}, {"zipvoice_clone_sample_rate", clip.rate}};
    EXPECT_EQ(larkspur_create_tts_synthesizer_from_memory("en", &name, 1, &data, &size, options, 3, 30000),
              LARKSPUR_ERROR_INVALID_ARGUMENT)
        << clip.bytes.size() << " bytes at " << clip.rate;
  }
}

TEST(SynthesizerSets, ACloneCarriesTheClipsLevel) {
  // A 16 kHz square wave of level 0.3 has an RMS of 0.3; at 8 kHz it is resampled first.
  std::vector<float> clip(8000);
  // The sign flips every 40 samples, so a full wave takes 80: 200 Hz when read at 16 kHz and 100
  // Hz at 8 kHz. Every sample has magnitude 0.3, which makes the RMS equal to the level.
  for (size_t i = 0; i < clip.size(); ++i) clip[i] = (i / 40) % 2 ? 0.3f : -0.3f;
  // The same samples are passed under both rates, so only the 8000 case goes through the
  // resampler.
  for (const char* rate : {"16000", "8000"}) {
    const char* name = "zipvoice/clone_audio";
    const auto* data = reinterpret_cast<const uint8_t*>(clip.data());
    const uint64_t size = clip.size() * sizeof(float);
    const larkspur_option_t options[] = {{"g2p_root", kSynthesisSet.c_str()},
                                         {"voice", "zipvoice"},
                                         {"zipvoice_clone_sample_rate", rate},
                                         {"zipvoice_clone_transcript", "Some words."}};
    const int32_t handle = larkspur_create_tts_synthesizer_from_memory("en", &name, 1, &data, &size, options, 4, 30000);
    ASSERT_GE(handle, 0) << rate;
    // The tolerance is wider than the 1e-4 used for stored voices, because this level is measured
    // from the clip, in one case after resampling.
    EXPECT_LT(max_difference(speak(handle, "ok").samples, predicted_tones(letter_ids("ok"), 0.3f)), 5e-3f) << rate;
    larkspur_free_tts_synthesizer(handle);
  }
}

TEST(SynthesisCatalogue, ListsVoicesManifestsAndPathLists) {
  char* out = nullptr;
  // An empty language list asks for all languages.
  ASSERT_EQ(larkspur_get_tts_voices("", nullptr, 0, &out), 0);
  EXPECT_EQ(taken(out), R"({"en":["zipvoice_american_female"]})");
  // The unknown "de" is passed over, and "EN" matches in spite of its case and the leading space.
  ASSERT_EQ(larkspur_get_tts_voices("de, EN", nullptr, 0, &out), 0);
  EXPECT_EQ(taken(out), R"({"en":["zipvoice_american_female"]})");
  ASSERT_EQ(larkspur_get_tts_voices("de", nullptr, 0, &out), 0);
  EXPECT_EQ(taken(out), "{}");

  // The folder is given to show that it leaves the manifest unchanged: the names stay relative to
  // the set.
  const larkspur_option_t options[] = {{"g2p_root", "/somewhere"}, {"voice", "zipvoice"}};
  ASSERT_EQ(larkspur_get_tts_dependencies("en", options, 2, &out), 0);
  const auto manifest = nlohmann::json::parse(taken(out));
  ASSERT_EQ(manifest["groups"].size(), 2u);
  std::vector<std::string> names;
  for (const auto& group : manifest["groups"])
    for (const auto& file : group["files"]) {
      names.push_back(file["name"]);
      const std::string url = file["url"];
      EXPECT_NE(url.find("/tts/"), std::string::npos) << url;
      // Each address must end in the file's name inside the set, folders included, so that a
      // download can be stored under the same relative path.
      EXPECT_EQ(url.substr(url.size() - names.back().size()), names.back());
    }
  // The clone voice needs the encoder model and no file under "voices/"; the default voice, asked
  // for next, lists its own voice file.
  EXPECT_EQ(names, (std::vector<std::string>{"tts_config.json", "synthesizer.ort", "clone_encoder.ort",
                                             "g2p/en/g2p.ort", "g2p/en/graphemes.bin", "g2p/en/phonemes.bin"}));
  ASSERT_EQ(larkspur_get_tts_dependencies("en", nullptr, 0, &out), 0);
  EXPECT_NE(taken(out).find("\"voices/zipvoice_american_female.bin\""), std::string::npos);

  ASSERT_EQ(larkspur_get_g2p_dependencies("en", nullptr, 0, &out), 0);
  EXPECT_EQ(taken(out), "g2p/en/g2p.ort,g2p/en/graphemes.bin,g2p/en/phonemes.bin");

  const larkspur_option_t unknown_voice = {"voice", "nobody"};
  EXPECT_EQ(larkspur_get_tts_dependencies("en", &unknown_voice, 1, &out), LARKSPUR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(larkspur_get_tts_dependencies("xx", nullptr, 0, &out), LARKSPUR_ERROR_INVALID_ARGUMENT);
  // The dependency call accepts exactly one language, although the voice list above takes several.
  EXPECT_EQ(larkspur_get_tts_dependencies("en,de", nullptr, 0, &out), LARKSPUR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(larkspur_get_g2p_dependencies("xx", nullptr, 0, &out), LARKSPUR_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(larkspur_get_tts_voices("en", nullptr, 0, nullptr), LARKSPUR_ERROR_INVALID_ARGUMENT);

  // A null language is accepted, because the cut depends on punctuation alone.
  ASSERT_EQ(larkspur_tts_split_utterances(nullptr, "One. Two!", nullptr, 0, &out), 0);
  EXPECT_EQ(taken(out), R"(["One.","Two!"])");
  // A lead byte with nothing after it is a cut-off sequence, so the text is refused.
  EXPECT_EQ(larkspur_tts_split_utterances("en", "\xC3", nullptr, 0, &out), LARKSPUR_ERROR_INVALID_ARGUMENT);
}

TEST(SpeechClipEntryPoint, NeedsALiveSynthesizerAndSetsCallLogging) {
  // Five seconds of silence: long enough to be examined, with no speech to find.
  std::vector<float> audio(16000 * 5, 0.0f);
  speech_clip_t clip;
  const larkspur_option_t log_on = {"log_api_calls", "true"};
  // The audio is usable, so the error can only come from the handle, which belongs to no
  // synthesizer.
  EXPECT_EQ(larkspur_extract_speech_clip(audio.data(), audio.size(), 16000, 12345, &log_on, 1, &clip),
            LARKSPUR_ERROR_INVALID_HANDLE);
  const int32_t handle = make_synthesizer();
  ASSERT_GE(handle, 0);
  // Finding no speech is a success: the code is 0, and the clip reports it through `found` and a
  // null audio pointer.
  EXPECT_EQ(larkspur_extract_speech_clip(audio.data(), audio.size(), 16000, handle, &log_on, 1, &clip), 0);
  // The option outlives the call that set it. The next call switches it off again, so later tests
  // do not run with logging on.
  EXPECT_TRUE(api_call_logging());
  EXPECT_EQ(clip.found, 0);
  EXPECT_EQ(clip.audio_data, nullptr);
  const larkspur_option_t log_off = {"log_api_calls", "false"};
  EXPECT_EQ(larkspur_extract_speech_clip(audio.data(), audio.size(), 16000, handle, &log_off, 1, &clip), 0);
  EXPECT_FALSE(api_call_logging());
  EXPECT_EQ(larkspur_extract_speech_clip(audio.data(), audio.size(), 16000, handle, nullptr, 0, nullptr),
            LARKSPUR_ERROR_INVALID_ARGUMENT);
  larkspur_free_tts_synthesizer(handle);
  // The handle worked a moment ago; once freed it must be refused just like one that never
  // existed.
  EXPECT_EQ(larkspur_extract_speech_clip(audio.data(), audio.size(), 16000, handle, nullptr, 0, &clip),
            LARKSPUR_ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace larkspur
