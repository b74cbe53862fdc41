/*
 * Turns text (name, value) pairs into typed fields of TranscriberOptions and refuses combinations
 * that cannot work. A table maps each accepted key to a function that parses the text and writes
 * the field, and pairs run through it in the order given. Range checks wait until the last pair is
 * in, because some limits depend on two fields, such as the look-behind and the hop; callers may
 * therefore give the keys in any order.
 */
#include "transcriber/transcriber_options.h"

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include "larkspur-utils/string_utils.h"
#include "larkspur-utils/value_parsers.h"
#include "ort-utils/ort_providers.h"

namespace larkspur {
namespace {

using Setter = std::function<void(TranscriberOptions&, const std::string&)>;

// Captures a pointer to member instead of an address, so one setter works on whichever options
// object is passed in. The value is parsed before the assignment, so a parser that throws leaves
// the field as it was.
Setter flag(bool TranscriberOptions::*field) {
  return [field](TranscriberOptions& o, const std::string& v) { o.*field = bool_from_string(v); };
}
Setter real(float TranscriberOptions::*field) {
  return [field](TranscriberOptions& o, const std::string& v) { o.*field = float_from_string(v); };
}
Setter int32(int32_t TranscriberOptions::*field) {
  return [field](TranscriberOptions& o, const std::string& v) { o.*field = int32_from_string(v); };
}
Setter text(std::string TranscriberOptions::*field) {
  return [field](TranscriberOptions& o, const std::string& v) { o.*field = v; };
}

const std::map<std::string, Setter, std::less<>>& setters() {
  // Built on the first call and only read afterwards; the language makes that first construction
  // safe when several threads arrive together. "ort_provider" and "ort_providers" write the same
  // field, so the later of the two replaces the earlier list.
  static const std::map<std::string, Setter, std::less<>> table = {
      {"transcription_interval", real(&TranscriberOptions::transcription_interval)},
      {"vad_threshold", real(&TranscriberOptions::vad_threshold)},
      {"vad_window_duration", real(&TranscriberOptions::vad_window_duration)},
      {"vad_hop_size", int32(&TranscriberOptions::vad_hop_size)},
      {"vad_look_behind_sample_count",
       [](TranscriberOptions& o, const std::string& v) { o.vad_look_behind_sample_count = size_t_from_string(v); }},
      {"vad_max_segment_duration", real(&TranscriberOptions::vad_max_segment_duration)},
      {"max_tokens_per_second", real(&TranscriberOptions::max_tokens_per_second)},
      {"use_speculative_decoding", flag(&TranscriberOptions::use_speculative_decoding)},
      {"decode_incomplete_lines", flag(&TranscriberOptions::decode_incomplete_lines)},
      {"keyterms", [](TranscriberOptions& o, const std::string& v) { o.keyterms = parse_term_list(v); }},
      {"keyterm_boost", real(&TranscriberOptions::keyterm_boost)},
      {"context", text(&TranscriberOptions::context)},
      {"context_max_terms", int32(&TranscriberOptions::context_max_terms)},
      {"identify_speakers", flag(&TranscriberOptions::identify_speakers)},
      {"diarization_cluster_cadence", real(&TranscriberOptions::diarization_cluster_cadence)},
      {"diarization_analyze_cadence", real(&TranscriberOptions::diarization_analyze_cadence)},
      {"diarization_cluster_window_sec", real(&TranscriberOptions::diarization_cluster_window_sec)},
      {"diarization_model_dir", text(&TranscriberOptions::diarization_model_dir)},
      {"save_input_wav_path", text(&TranscriberOptions::save_input_wav_path)},
      // Normally taken out by the loader; its value is still checked when it gets here.
      {"log_api_calls", [](TranscriberOptions&, const std::string& v) { bool_from_string(v); }},
      {"log_ort_run", flag(&TranscriberOptions::log_ort_run)},
      {"ort_providers", [](TranscriberOptions& o, const std::string& v) { o.ort_providers = ort_parse_provider_names(v); }},
      {"ort_provider", [](TranscriberOptions& o, const std::string& v) { o.ort_providers = ort_parse_provider_names(v); }},
      {"coreml_cache_dir", text(&TranscriberOptions::coreml_cache_dir)},
      {"return_audio_data", flag(&TranscriberOptions::return_audio_data)},
      {"log_output_text", flag(&TranscriberOptions::log_output_text)},
      {"word_timestamps", flag(&TranscriberOptions::word_timestamps)},
      {"spelling_model_path", text(&TranscriberOptions::spelling_model_path)},
      // Selects building without a speech model, whatever the value says.
      {"skip_transcription", [](TranscriberOptions& o, const std::string&) { o.model_source = 3; }},
  };
  return table;
}

// A template because the refused values are floats, signed and unsigned integers. A hop of 600
// gives "Invalid transcriber option: 'vad_hop_size', value=600: must be from 1 to 512".
template <typename T>
[[noreturn]] void refuse(std::string_view key, T value, const std::string& reason) {
  std::ostringstream out;
  out << "Invalid transcriber option: '" << key << "', value=" << value << ": " << reason;
  throw std::runtime_error(out.str());
}

}  // namespace

// Spaces inside a term stay: "red fox, ,tea" gives "red fox" and "tea". Text with no terms gives
// an empty list, which as a "keyterms" value clears the terms set before it.
std::vector<std::string> parse_term_list(const std::string& text) {
  std::vector<std::string> terms;
  for (const std::string& piece : split(text, ",")) {
    std::string term = trim(piece, " \t");
    if (!term.empty()) terms.push_back(std::move(term));
  }
  return terms;
}

void apply_transcriber_options(TranscriberOptions& options, const TranscriberOptionPairs& pairs) {
  const auto& table = setters();
  for (const auto& [name, value] : pairs) {
    // The match is exact and case-sensitive, so a key with capitals counts as unknown.
    const auto it = table.find(name);
    if (it == table.end()) throw std::runtime_error("Unknown transcriber option: '" + name + "', value=" + value);
    it->second(options, value);
  }
  // Runs even when there are no pairs, so fields the caller set directly are checked too. If it
  // throws, the options object keeps the refused values.
  validate_transcriber_options(options);
}

void validate_transcriber_options(const TranscriberOptions& o) {
  const std::pair<const char*, float> reals[] = {
      {"transcription_interval", o.transcription_interval},
      {"vad_threshold", o.vad_threshold},
      {"vad_window_duration", o.vad_window_duration},
      {"vad_max_segment_duration", o.vad_max_segment_duration},
      {"max_tokens_per_second", o.max_tokens_per_second},
      {"keyterm_boost", o.keyterm_boost},
      {"diarization_cluster_cadence", o.diarization_cluster_cadence},
      {"diarization_analyze_cadence", o.diarization_analyze_cadence},
      {"diarization_cluster_window_sec", o.diarization_cluster_window_sec},
  };
  // For the interval, the threshold, the boost and the three diarization values this is the only
  // check.
  for (const auto& [key, value] : reals) {
    if (std::isnan(value)) refuse(key, value, "must be a number");
  }
  // The detector steps by the hop and its model reads one 512-sample window per step.
  if (o.vad_hop_size < 1 || o.vad_hop_size > kMaxVadHopSize) {
    refuse("vad_hop_size", o.vad_hop_size, "must be from 1 to " + std::to_string(kMaxVadHopSize));
  }
  // The detector averages over ceil(duration * 16000 / hop) hops: at least one, and a count
  // that fits its signed 32-bit window size.
  const float windows = std::ceil(o.vad_window_duration * 16000.0f / static_cast<float>(o.vad_hop_size));
  // The hop check has to come first, since the hop is the divisor here. The defaults give 0.5 *
  // 16000 / 512 = 15.625, rounded up to 16 windows; 0.001 seconds still rounds up to 1.
  if (!(o.vad_window_duration > 0.0f) || !(windows >= 1.0f)) {
    refuse("vad_window_duration", o.vad_window_duration, "must be above 0");
  }
  // The limit is about 2^30 windows, roughly 34 million seconds at a hop of 512. An infinite
  // duration passes the test above and is refused here.
  if (!(windows <= static_cast<float>(std::numeric_limits<int32_t>::max() / 2))) {
    refuse("vad_window_duration", o.vad_window_duration, "is too long");
  }
  // A segment opens with the look-behind; it must hold at least the hop that opened it.
  if (o.vad_look_behind_sample_count < static_cast<uint64_t>(o.vad_hop_size)) {
    // The hop is at least 1 by now, so its cast to unsigned cannot wrap. The default 8192 samples
    // hold 16 hops of 512.
    refuse("vad_look_behind_sample_count", o.vad_look_behind_sample_count,
           "must be at least vad_hop_size (" + std::to_string(o.vad_hop_size) + ")");
  }
  // 16000 * duration becomes a sample count; 0 switches the limit off.
  if (!(o.vad_max_segment_duration >= 0.0f && o.vad_max_segment_duration <= 1e15f)) {
    // At the upper limit the product is about 1.6e19, which still fits an unsigned 64-bit count
    // (about 1.8e19) but not a signed one.
    refuse("vad_max_segment_duration", o.vad_max_segment_duration, "must be from 0 to 1e15 seconds");
  }
  // Seconds of audio times this rate becomes a token count.
  if (!(o.max_tokens_per_second >= 0.0f) || std::isinf(o.max_tokens_per_second)) {
    // Infinity passes the comparison with 0, so it needs its own test. Zero is accepted. At the
    // default 6.5, 4 seconds of audio come to 26 tokens.
    refuse("max_tokens_per_second", o.max_tokens_per_second, "must be finite and not negative");
  }
}

}  // namespace larkspur
