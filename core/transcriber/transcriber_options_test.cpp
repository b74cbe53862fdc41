/*
 * Checks how name and value text pairs become a TranscriberOptions. The tests go mainly through
 * parsed(), which applies pairs to a defaulted object, and error_of(), which turns a refusal into
 * its message so that tables of cases can compare the exact wording. Pairs take effect in order: a
 * later one overwrites an earlier one, and a refusal leaves the earlier ones in place. The check
 * of look-behind against hop size waits until the whole list is read.
 */
#include "transcriber/transcriber_options.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "comma_locale.h"

namespace larkspur {
namespace {

using Terms = std::vector<std::string>;

// Starts from a default object on each call, so a field that no pair names keeps its default.
// Exceptions pass through, which error_of relies on.
TranscriberOptions parsed(const TranscriberOptionPairs& pairs) {
  TranscriberOptions options;
  apply_transcriber_options(options, pairs);
  return options;
}

// An accepted list gives "(no error)", so a missing refusal shows plainly when compared with an
// expected message.
std::string error_of(const TranscriberOptionPairs& pairs) {
  try {
    parsed(pairs);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(TranscriberOptions, NoPairsKeepEveryDefault) {
  const TranscriberOptions o = parsed({});
  EXPECT_EQ(o.model_source, 0);
  EXPECT_EQ(o.model_path, nullptr);
  EXPECT_EQ(o.model_arch, 0xFFFFFFFFu);
  EXPECT_TRUE(o.model_files.empty());
  EXPECT_EQ(o.encoder_model_data, nullptr);
  EXPECT_EQ(o.tokenizer_size, 0u);
  EXPECT_FALSE(o.identify_speakers);
  EXPECT_TRUE(o.segmentation_model.path.empty());
  EXPECT_EQ(o.embedding_model.data, nullptr);
  EXPECT_FLOAT_EQ(o.transcription_interval, 0.5f);
  EXPECT_FLOAT_EQ(o.vad_threshold, 0.5f);
  EXPECT_FLOAT_EQ(o.vad_window_duration, 0.5f);
  EXPECT_EQ(o.vad_hop_size, 512);
  EXPECT_EQ(o.vad_look_behind_sample_count, 8192u);
  EXPECT_FLOAT_EQ(o.vad_max_segment_duration, 15.0f);
  EXPECT_FLOAT_EQ(o.max_tokens_per_second, 6.5f);
  EXPECT_TRUE(o.use_speculative_decoding);
  EXPECT_TRUE(o.decode_incomplete_lines);
  EXPECT_TRUE(o.keyterms.empty());
  EXPECT_FLOAT_EQ(o.keyterm_boost, 2.0f);
  EXPECT_EQ(o.context_max_terms, 0);
  EXPECT_FLOAT_EQ(o.diarization_cluster_cadence, 2.0f);
  EXPECT_FLOAT_EQ(o.diarization_analyze_cadence, 0.0f);
  EXPECT_FLOAT_EQ(o.diarization_cluster_window_sec, 120.0f);
  EXPECT_FALSE(o.log_ort_run);
  EXPECT_TRUE(o.ort_providers.empty());
  EXPECT_TRUE(o.return_audio_data);
  EXPECT_FALSE(o.log_output_text);
  EXPECT_FALSE(o.word_timestamps);
}

TEST(TranscriberOptions, EveryKeySetsItsField) {
  // Where the test above pins a default, the value here differs from it, so a key that was
  // accepted without effect would fail its check. TRUE, 1 and False show that booleans ignore case
  // and may be digits.
  const TranscriberOptions o = parsed({
      {"transcription_interval", "1.25"},
      {"vad_threshold", "0.7abc"},
      {"vad_window_duration", "0.25"},
      {"vad_hop_size", "256"},
      {"vad_look_behind_sample_count", "4096"},
      {"vad_max_segment_duration", "0"},
      {"max_tokens_per_second", "8"},
      {"use_speculative_decoding", "false"},
      {"decode_incomplete_lines", "0"},
      {"keyterms", "Quillet"},
      {"keyterm_boost", "3.5"},
      {"context", "Meeting with Ana"},
      {"context_max_terms", "-4"},
      {"identify_speakers", "TRUE"},
      {"diarization_cluster_cadence", "4"},
      {"diarization_analyze_cadence", "2.0"},
      {"diarization_cluster_window_sec", "60"},
      {"diarization_model_dir", "/models/diar"},
      {"save_input_wav_path", "/tmp/dumps"},
      {"log_api_calls", "true"},
      {"log_ort_run", "1"},
      {"ort_providers", " CPU "},
      {"coreml_cache_dir", "/tmp/coreml"},
      {"return_audio_data", "False"},
      {"log_output_text", "true"},
      {"word_timestamps", "true"},
      {"spelling_model_path", "/models/spell.ort"},
  });
  EXPECT_FLOAT_EQ(o.transcription_interval, 1.25f);
  // Reading stops where the number ends, so 0.7abc gives 0.7. Text with no number at its start,
  // such as x, is refused.
  EXPECT_FLOAT_EQ(o.vad_threshold, 0.7f);
  EXPECT_FLOAT_EQ(o.vad_window_duration, 0.25f);
  EXPECT_EQ(o.vad_hop_size, 256);
  EXPECT_EQ(o.vad_look_behind_sample_count, 4096u);
  EXPECT_FLOAT_EQ(o.vad_max_segment_duration, 0.0f);
  EXPECT_FLOAT_EQ(o.max_tokens_per_second, 8.0f);
  EXPECT_FALSE(o.use_speculative_decoding);
  EXPECT_FALSE(o.decode_incomplete_lines);
  EXPECT_EQ(o.keyterms, Terms{"Quillet"});
  EXPECT_FLOAT_EQ(o.keyterm_boost, 3.5f);
  EXPECT_EQ(o.context, "Meeting with Ana");
  EXPECT_EQ(o.context_max_terms, -4);
  EXPECT_TRUE(o.identify_speakers);
  EXPECT_FLOAT_EQ(o.diarization_cluster_cadence, 4.0f);
  EXPECT_FLOAT_EQ(o.diarization_analyze_cadence, 2.0f);
  EXPECT_FLOAT_EQ(o.diarization_cluster_window_sec, 60.0f);
  EXPECT_EQ(o.diarization_model_dir, "/models/diar");
  EXPECT_EQ(o.save_input_wav_path, "/tmp/dumps");
  EXPECT_TRUE(o.log_ort_run);
  // Provider names are trimmed and lower-cased, while keyterms keep their case.
  EXPECT_EQ(o.ort_providers, Terms{"cpu"});
  EXPECT_EQ(o.coreml_cache_dir, "/tmp/coreml");
  EXPECT_FALSE(o.return_audio_data);
  EXPECT_TRUE(o.log_output_text);
  EXPECT_TRUE(o.word_timestamps);
  EXPECT_EQ(o.spelling_model_path, "/models/spell.ort");
  EXPECT_EQ(o.model_source, 0);
}

TEST(TranscriberOptions, TermListsAreTrimmedAndLaterListsReplaceEarlierOnes) {
  // The commas give four pieces; blanks and tabs around them are cut and the empty second piece is
  // dropped, leaving three terms.
  EXPECT_EQ(parse_term_list(" Quillet ,, \tLarkspur\t, Ana "), (Terms{"Quillet", "Larkspur", "Ana"}));
  EXPECT_EQ(parse_term_list(""), Terms{});
  EXPECT_EQ(parse_term_list(" , ,\t,"), Terms{});
  EXPECT_EQ(parse_term_list("a,a"), (Terms{"a", "a"}));
  EXPECT_EQ(parsed({{"keyterms", "one, two"}, {"keyterms", "three"}}).keyterms, Terms{"three"});
  // Both spellings of the key write the same list, and the later pair replaces it whole.
  EXPECT_EQ(parsed({{"ort_provider", "cpu"}, {"ort_providers", "CoreML, cpu"}}).ort_providers, (Terms{"coreml", "cpu"}));
  // An empty value clears the list, while an empty name between commas, as in cpu,,coreml, is
  // refused.
  EXPECT_EQ(parsed({{"ort_providers", "cpu"}, {"ort_provider", ""}}).ort_providers, Terms{});
}

TEST(TranscriberOptions, SkipTranscriptionIgnoresItsValue) {
  EXPECT_EQ(parsed({{"skip_transcription", "false"}}).model_source, 3);
  EXPECT_EQ(parsed({{"skip_transcription", ""}}).model_source, 3);
}

TEST(TranscriberOptions, RefusalsQuoteTheNameOrTheValueReader) {
  struct Case {
    TranscriberOptionPairs pairs;
    std::string message;
  } cases[] = {
      {{{"speed", ""}}, "Unknown transcriber option: 'speed', value="},
      {{{"identify_speakers", "yes"}}, "Invalid boolean string: 'yes'"},
      {{{"vad_hop_size", "abc"}}, "Invalid int32_t string: 'abc': no number found"},
      {{{"vad_threshold", "x"}}, "Invalid float string: 'x': no number found"},
      {{{"ort_providers", "cpu,,coreml"}}, "ort_providers contains an empty provider name"},
      {{{"identify_speakers", "True "}}, "Invalid boolean string: 'True '"},
  };
  // Boolean text is not trimmed, so "True " with its trailing space is refused although TRUE is
  // accepted.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.pairs), c.message);

  // The pairs before the refused one have been applied.
  TranscriberOptions options;
  EXPECT_THROW(apply_transcriber_options(options, {{"keyterm_boost", "4"}, {"nope", "1"}, {"context", "x"}}),
               std::runtime_error);
  EXPECT_FLOAT_EQ(options.keyterm_boost, 4.0f);
  // The pair after the refused one is not reached, so context keeps its empty default.
  EXPECT_EQ(options.context, "");
}

// Values that would make the voice activity detector divide by zero, step past its model
// window or never fill its look-behind, and values that wrap or overflow when they become
// sample or token counts, are refused when the options are read instead of later.
TEST(TranscriberOptions, OptionValuesThatWouldDivideByZeroLoopOrWrapAreRejected) {
  struct Case {
    TranscriberOptionPairs pairs;
    std::string message;
  } cases[] = {
      {{{"vad_hop_size", "0"}}, "Invalid transcriber option: 'vad_hop_size', value=0: must be from 1 to 512"},
      {{{"vad_hop_size", "-512"}}, "Invalid transcriber option: 'vad_hop_size', value=-512: must be from 1 to 512"},
      {{{"vad_hop_size", "1024"}}, "Invalid transcriber option: 'vad_hop_size', value=1024: must be from 1 to 512"},
      {{{"vad_window_duration", "0"}}, "Invalid transcriber option: 'vad_window_duration', value=0: must be above 0"},
      {{{"vad_window_duration", "-1"}}, "Invalid transcriber option: 'vad_window_duration', value=-1: must be above 0"},
      {{{"vad_window_duration", "inf"}}, "Invalid transcriber option: 'vad_window_duration', value=inf: is too long"},
      {{{"vad_window_duration", "nan"}}, "Invalid transcriber option: 'vad_window_duration', value=nan: must be a number"},
      {{{"vad_look_behind_sample_count", "100"}},
       "Invalid transcriber option: 'vad_look_behind_sample_count', value=100: must be at least vad_hop_size (512)"},
      {{{"vad_look_behind_sample_count", "300"}, {"vad_hop_size", "301"}},
       "Invalid transcriber option: 'vad_look_behind_sample_count', value=300: must be at least vad_hop_size (301)"},
      {{{"vad_look_behind_sample_count", "-1"}}, "Invalid size_t string: '-1': negative number"},
      {{{"vad_max_segment_duration", "-1"}},
       "Invalid transcriber option: 'vad_max_segment_duration', value=-1: must be from 0 to 1e15 seconds"},
      {{{"vad_max_segment_duration", "inf"}},
       "Invalid transcriber option: 'vad_max_segment_duration', value=inf: must be from 0 to 1e15 seconds"},
      {{{"max_tokens_per_second", "-2"}},
       "Invalid transcriber option: 'max_tokens_per_second', value=-2: must be finite and not negative"},
      {{{"max_tokens_per_second", "infinity"}},
       "Invalid transcriber option: 'max_tokens_per_second', value=inf: must be finite and not negative"},
      {{{"transcription_interval", "nan"}},
       "Invalid transcriber option: 'transcription_interval', value=nan: must be a number"},
  };
  // With look-behind 300 followed by hop size 301 the message names 301, so the comparison runs
  // after the list is applied. The look-behind of -1 is stopped earlier, by the size_t reader,
  // before it could wrap to a huge count. Range messages print the parsed number, which is why
  // infinity appears as inf.
  for (const Case& c : cases) EXPECT_EQ(error_of(c.pairs), c.message);

  // The limits themselves are accepted.
  const TranscriberOptions edge = parsed(
      {{"vad_hop_size", "1"}, {"vad_look_behind_sample_count", "1"}, {"vad_window_duration", "0.00001"}});
  EXPECT_EQ(edge.vad_hop_size, 1);
  EXPECT_EQ(parsed({{"vad_hop_size", "512"}, {"vad_look_behind_sample_count", "512"}}).vad_look_behind_sample_count,
            512u);
  // These three have no lower limit, so -1, 0 and -5 are taken as given. The interval is still
  // refused when it is nan.
  EXPECT_EQ(error_of({{"vad_threshold", "-1"}, {"transcription_interval", "0"}, {"diarization_cluster_window_sec", "-5"}}),
            "(no error)");
}

// Options arrive as text from the object interface and model files, always with '.'.
TEST(TranscriberOptions, RealValuesReadTheSameUnderADecimalCommaLocale) {
  quillet::testing::CommaLocale comma;
  // Without an active comma locale the checks below would prove nothing, so the test stops here.
  ASSERT_TRUE(comma.active());
  // A reader that followed the locale would stop at the '.' and, as trailing text is ignored, take
  // 2.25 as 2 without an error.
  const TranscriberOptions o = parsed({{"transcription_interval", "0.6"},
                                       {"vad_threshold", "0.5"},
                                       {"vad_window_duration", "0.016875"},
                                       {"keyterm_boost", "2.25"}});
  // Compared exactly, not with EXPECT_FLOAT_EQ: the text must give the same float as the literal.
  EXPECT_EQ(o.transcription_interval, 0.6f);
  EXPECT_EQ(o.vad_threshold, 0.5f);
  EXPECT_EQ(o.vad_window_duration, 0.016875f);
  EXPECT_EQ(o.keyterm_boost, 2.25f);
}

}  // namespace
}  // namespace larkspur
