// Speech clip extraction: the window scan on given speech stretches, and whole
// extractions over the stand-in voice-activity model, whose speech probability is
// the last sample of each hop (so constant 1.0 audio is speech, 0.0 is silence).
#include "speaker-diarizer/speech_clip.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "comma_locale.h"
#include "silero-vad/voice_activity_detector.h"
#include "speaker-diarizer/speech_clip_c_api.h"

namespace larkspur {
namespace {

// Tests that run the detector use this fixture for its model and for synthetic audio; the window
// and option tests need neither and are plain TESTs.
class SpeechClipTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static locals, because a suite derived from this fixture runs the set-up again: the file is
    // read once, the model is replaced once, and the bytes live until the process ends.
    static const std::vector<unsigned char> bytes = [] {
      std::ifstream in(std::string(QUILLET_TEST_MODELS_DIR) + "/vad/vad.ort", std::ios::binary);
      return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
    }();
    // A missing file yields an empty vector rather than an exception, so it has to be caught here,
    // before the bytes reach the detector.
    ASSERT_FALSE(bytes.empty());
    static const bool replaced = silero_vad_replace_model_bytes(bytes.data(), bytes.size());
    ASSERT_TRUE(replaced);
  }

  // Audio at `rate` that is speech (1.0) between the given times, silence elsewhere.
  static std::vector<float> speech(double seconds, double from, double to, int rate = 16000) {
    std::vector<float> a(static_cast<size_t>(seconds * rate), 0.0f);
    // The size check lets a test name an end time beyond the audio without writing past the
    // vector.
    for (size_t i = static_cast<size_t>(from * rate); i < static_cast<size_t>(to * rate) && i < a.size(); ++i) a[i] = 1.0f;
    return a;
  }
};

TEST(SpeechWindow, EarliestWindowWithTheMostSpeechWins) {
  // Each row is scanned as 10 s of audio with a 4 s window. In the third row the gap between the
  // stretches is as long as the window, so no window touches both; the best is 1 s, and the window
  // at 0 is the first to hold it.
  struct Case {
    std::vector<SpeechSpan> speech;
    float start, held;
  } cases[] = {
      {{{5.0f, 9.0f}}, 5.0f, 4.0f},
      {{{8.5f, 10.0f}}, 6.0f, 1.5f},  // the last of 61 windows
      {{{1.0f, 2.0f}, {6.0f, 7.0f}}, 0.0f, 1.0f},
      {{}, 0.0f, 0.0f},
  };
  for (const Case& c : cases) {
    // Starting from -1 shows that both outputs are written even when there is no speech.
    float start = -1, held = -1;
    best_speech_window(c.speech, 10.0f, 4.0f, start, held);
    EXPECT_NEAR(start, c.start, 1e-5);
    EXPECT_NEAR(held, c.held, 1e-5);
  }
  float start = -1, held = -1;
  // The span is 0 here, which gives zero steps and still one pass of the loop.
  best_speech_window({{0.0f, 4.0f}}, 4.0f, 4.0f, start, held);  // exactly one window
  EXPECT_EQ(start, 0.0f);
  EXPECT_NEAR(held, 4.0f, 1e-6);
  // The span is negative, so the scan returns early; held must drop from the 4 s of the previous
  // call to 0.
  best_speech_window({{0.0f, 3.0f}}, 3.9f, 4.0f, start, held);  // none
  EXPECT_EQ(held, 0.0f);
}

TEST_F(SpeechClipTest, CutsTheWindowWithTheMostSpeech) {
  const std::vector<float> a = speech(10.0, 5.0, 9.0);
  const SpeechClip clip = extract_speech_clip(a.data(), a.size(), 16000, {});
  ASSERT_TRUE(clip.found);
  EXPECT_EQ(clip.audio.size(), 64000u);
  // The tolerance leaves room for the detector, which judges whole hops and so need not place an
  // edge exactly where the samples change.
  EXPECT_NEAR(clip.start_seconds, 5.0, 0.35);
  EXPECT_GT(clip.speech_seconds, 3.5f);
  // Adding 0.5 before truncating rounds to the nearest sample, which recovers the index that
  // start_seconds was computed from.
  const size_t first = static_cast<size_t>(clip.start_seconds * 16000 + 0.5);
  EXPECT_EQ(clip.audio[0], a[first]);
  EXPECT_EQ(clip.audio.back(), a[first + 63999]);
}

TEST_F(SpeechClipTest, ShortQuietAndResampledInput) {
  // 3.9 s is 62400 samples, fewer than the 64000 of the default clip, so extraction ends before
  // detection and both measures stay 0.
  const std::vector<float> short_audio = speech(3.9, 0.0, 3.9);
  SpeechClip clip = extract_speech_clip(short_audio.data(), short_audio.size(), 16000, {});
  EXPECT_FALSE(clip.found);
  EXPECT_EQ(clip.start_seconds, 0.0f);
  EXPECT_EQ(clip.speech_seconds, 0.0f);

  const std::vector<float> quiet(160000, 0.0f);
  SpeechClipOptions lenient;
  // With a minimum of 0 a window without speech would pass the threshold; the result is still not
  // found because extraction stops when no span was detected.
  lenient.minimum_speech_seconds = 0.0f;
  clip = extract_speech_clip(quiet.data(), quiet.size(), 16000, lenient);
  EXPECT_FALSE(clip.found);
  EXPECT_EQ(clip.speech_seconds, 0.0f);

  // Not enough speech: no clip, but the measure is reported as progress.
  const std::vector<float> brief = speech(10.0, 8.0, 9.0);
  clip = extract_speech_clip(brief.data(), brief.size(), 16000, {});
  EXPECT_FALSE(clip.found);
  EXPECT_GT(clip.speech_seconds, 0.5f);
  EXPECT_LT(clip.speech_seconds, 2.0f);

  // 576000 samples at 48 kHz become about 192000 at 16 kHz. The clip length of 64000 shows that
  // the cut is made after resampling.
  const std::vector<float> fast = speech(12.0, 4.0, 10.0, 48000);
  clip = extract_speech_clip(fast.data(), fast.size(), 48000, {});
  ASSERT_TRUE(clip.found);
  EXPECT_EQ(clip.audio.size(), 64000u);
  // Every window from the detected start to 6 s holds all 4 s: the clip lies in speech.
  EXPECT_GE(clip.start_seconds, 3.9f);
  EXPECT_LE(clip.start_seconds, 6.05f);
  EXPECT_GT(clip.speech_seconds, 3.9f);

  EXPECT_FALSE(extract_speech_clip(nullptr, 10, 16000, {}).found);
  SpeechClipOptions none;
  // A zero duration turns extraction off, even for audio that gave a clip just above.
  none.clip_duration_seconds = 0.0f;
  EXPECT_FALSE(extract_speech_clip(fast.data(), fast.size(), 48000, none).found);
}

TEST_F(SpeechClipTest, TailPadStopsAtTheEndOfTheAudio) {
  // The best window starts near 5.8 s, leaving about 4.2 s of audio. A 4 s clip with its 0.5 s pad
  // wants 4.5 s, so the pad has to be cut short.
  const std::vector<float> a = speech(10.0, 5.8, 10.0);
  SpeechClipOptions padded;
  padded.tail_pad_seconds = 0.5f;
  const SpeechClip clip = extract_speech_clip(a.data(), a.size(), 16000, padded);
  ASSERT_TRUE(clip.found);
  const size_t first = static_cast<size_t>(clip.start_seconds * 16000 + 0.5);
  // 8000 is the half-second pad at 16 kHz; the other bound is what remains after the clip's start.
  EXPECT_EQ(clip.audio.size(), std::min<size_t>(a.size() - first, 64000 + 8000));
  EXPECT_LT(clip.audio.size(), 64000u + 8000u);
}

TEST(SpeechClipOptionsText, FlatInterfaceNumbersAreRangeChecked) {
  struct Case {
    const char* name;
    const char* value;
    int32_t code;
  } cases[] = {
      {"clip_duration_seconds", "4.5", 0},     {"clip_duration_seconds", "-1", 0},
      {"minimum_speech_seconds", " 0 ", 0},    {"vad_threshold", "0.3", 0},
      {"clip_duration_seconds", "four", -1},   {"clip_duration_seconds", "4s", -1},
      {"clip_duration_seconds", "", -1},       {"tail_pad_seconds", nullptr, -1},
      {"clip_duration_seconds", "nan", -3},    {"clip_duration_seconds", "inf", -3},
      {"minimum_speech_seconds", "-infinity", -3}, {"clip_duration_seconds", "1e30", -3},
      {"tail_pad_seconds", "1e400", -3},       {"clip_duration_seconds", "3601", -3},
      {"vad_threshold", "1.5", -3},            {"vad_threshold", "-0.1", -3},
  };
  for (const Case& c : cases) {
    SpeechClipOptions o;
    bool known = false;
    EXPECT_EQ(apply_speech_clip_option(o, c.name, c.value, known), c.code) << c.name << " " << (c.value ? c.value : "null");
    EXPECT_TRUE(known);
    // A refused value must leave the default in place, since the field is written only after the
    // last check.
    if (c.code != 0) {
      EXPECT_EQ(o.clip_duration_seconds, 4.0f);
    }
  }
  SpeechClipOptions o;
  // Starts as true to prove that an unknown name clears it.
  bool known = true;
  EXPECT_EQ(apply_speech_clip_option(o, "log_level", "x", known), 0);
  EXPECT_FALSE(known);
  EXPECT_EQ(apply_speech_clip_option(o, "clip_duration_seconds", "2.5", known), 0);
  EXPECT_EQ(o.clip_duration_seconds, 2.5f);

  // Exactly one hour is still accepted; the limit is inclusive.
  EXPECT_TRUE(speech_clip_input_in_range(16000ull * 3600, 16000));
  EXPECT_FALSE(speech_clip_input_in_range(16000ull * 3601, 16000));
  EXPECT_FALSE(speech_clip_input_in_range(1000000, 1));  // would grow to 16e9 samples
  EXPECT_FALSE(speech_clip_input_in_range(100, 0));
  EXPECT_FALSE(speech_clip_input_in_range(100, -16000));
}

// The object interface writes these numbers with '.'; a host program under a locale that
// writes "0,5" must read them the same.
TEST(SpeechClipOptionsText, NumbersReadTheSameUnderADecimalCommaLocale) {
  quillet::testing::CommaLocale comma;
  // Without a comma locale in force the reads below would prove nothing.
  ASSERT_TRUE(comma.active());
  const struct {
    const char* name;
    const char* value;
    int32_t code;
    // A pointer to member lets each row name the field that it expects to change, or to keep its
    // default when the value is refused.
    float SpeechClipOptions::*field;
    float read;
  } cases[] = {
      {"clip_duration_seconds", "4.5", 0, &SpeechClipOptions::clip_duration_seconds, 4.5f},
      {"minimum_speech_seconds", "0.5 ", 0, &SpeechClipOptions::minimum_speech_seconds, 0.5f},
      {"vad_threshold", "0.6", 0, &SpeechClipOptions::vad_threshold, 0.6f},
      {"tail_pad_seconds", "0.016875", 0, &SpeechClipOptions::tail_pad_seconds, 0.016875f},
      {"clip_duration_seconds", "4,5", -1, &SpeechClipOptions::clip_duration_seconds, 4.0f},
      {"vad_threshold", "1.5", -3, &SpeechClipOptions::vad_threshold, SpeechClipOptions{}.vad_threshold},
  };
  // In the "4,5" row the comma ends the number, and the leftover text makes it -1 instead of a
  // silent 4.
  for (const auto& c : cases) {
    SpeechClipOptions o;
    bool known = false;
    EXPECT_EQ(apply_speech_clip_option(o, c.name, c.value, known), c.code) << c.name << " " << c.value;
    EXPECT_EQ(o.*c.field, c.read) << c.name << " " << c.value;
  }
}

}  // namespace
}  // namespace larkspur

namespace larkspur {
namespace {

// The flat entry point's work, with a registry that knows synthesizer 5.
int32_t call(const std::vector<float>& audio, int32_t rate, int32_t handle,
             std::vector<larkspur_option_t> options, speech_clip_t* out) {
  // Empty vectors are passed as null pointers with a count of 0, the way a C caller would pass
  // nothing.
  return extract_speech_clip_flat(audio.empty() ? nullptr : audio.data(), audio.size(), rate, handle,
                                  options.empty() ? nullptr : options.data(), options.size(), out,
                                  [](int32_t h) { return h == 5; });
}

// Inherits the model set-up and the audio helper while giving these tests a suite of their own.
class FlatSpeechClip : public SpeechClipTest {};

TEST_F(FlatSpeechClip, CallerNumbersAreRangeCheckedAtTheFlatEntryPoint) {
  std::vector<float> audio(16000 * 10, 0.0f);
  for (size_t i = 5 * 16000; i < 9 * 16000; ++i) audio[i] = 1.0f;
  speech_clip_t out;
  EXPECT_EQ(call(audio, 16000, 5, {}, nullptr), -3);
  // Filled with junk so that the null pointer and zero below can only come from the clearing,
  // although the call fails on its sample rate.
  std::memset(&out, 0x7f, sizeof out);
  EXPECT_EQ(call(audio, 0, 5, {}, &out), -3);
  EXPECT_EQ(out.audio_data, nullptr);  // cleared first
  EXPECT_EQ(out.found, 0);
  EXPECT_EQ(call({}, 16000, 5, {}, &out), -3);
  // Calls the function directly because the helper cannot pair a null option array with a count of
  // 1.
  EXPECT_EQ(extract_speech_clip_flat(audio.data(), audio.size(), 16000, 5, nullptr, 1, &out,
                                     [](int32_t) { return true; }),
            -3);
  EXPECT_EQ(call(audio, 1, 5, {}, &out), -3);  // 160000 s once at 16 kHz
  // A single bad sample among 160000 is enough to refuse the whole input.
  std::vector<float> bad = audio;
  bad[100] = std::nanf("");
  EXPECT_EQ(call(bad, 16000, 5, {}, &out), -3);
  bad[100] = INFINITY;
  EXPECT_EQ(call(bad, 16000, 5, {}, &out), -3);
  // The upper-case name must be matched: as an unknown option it would be skipped and the call
  // would return 0.
  EXPECT_EQ(call(audio, 16000, 5, {{"CLIP_DURATION_SECONDS", "1e30"}}, &out), -3);
  EXPECT_EQ(call(audio, 16000, 5, {{"clip_duration_seconds", "NaN"}}, &out), -3);
  EXPECT_EQ(call(audio, 16000, 5, {{"tail_pad_seconds", "-inf"}}, &out), -3);
  // A null value gives -3 here, whereas apply_speech_clip_option on its own answers -1.
  EXPECT_EQ(call(audio, 16000, 5, {{"clip_duration_seconds", nullptr}}, &out), -3);
  EXPECT_EQ(call(audio, 16000, 5, {{"vad_threshold", "high"}}, &out), -1);
  ::testing::internal::CaptureStderr();
  // Handle 6 is turned down by the registry function and -1 by its sign; both must be logged.
  EXPECT_EQ(call(audio, 16000, 6, {}, &out), -2);
  EXPECT_EQ(call(audio, 16000, -1, {}, &out), -2);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Larkspur text to speech synthesizer handle is invalid: handle 6"), std::string::npos);
  EXPECT_NE(log.find("handle -1"), std::string::npos);

  ::testing::internal::CaptureStderr();
  // Covers three kinds of option in one call: logging under a mixed-case name, an unknown name
  // that is skipped but still counted, and a 3 s clip, hence 48000 samples.
  ASSERT_EQ(call(audio, 16000, 5, {{"Log_Api_Calls", "true"}, {"unknown", "x"}, {"clip_duration_seconds", "3"}}, &out), 0);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                "larkspur_extract_speech_clip(audio_length=160000, sample_rate=16000, tts_handle=5, options_count=3)"),
            std::string::npos);
  ASSERT_EQ(out.found, 1);
  EXPECT_EQ(out.audio_data_count, 48000u);
  // Nothing in the extraction writes this field; it is null from the initial clearing.
  EXPECT_EQ(out.transcript, nullptr);
  EXPECT_EQ(out.audio_data[0], audio[static_cast<size_t>(out.start_seconds * 16000 + 0.5)]);
  larkspur_free_buffer(out.audio_data);

  // Silence is a success without a clip, so there is no buffer to free.
  ASSERT_EQ(call(std::vector<float>(160000, 0.0f), 16000, 5, {}, &out), 0);
  EXPECT_EQ(out.found, 0);
  EXPECT_EQ(out.audio_data, nullptr);
}

}  // namespace
}  // namespace larkspur
