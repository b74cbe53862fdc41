/*
 * Holds the pipeline's configuration as JSON texts and picks single values out of them with
 * regular expressions instead of a JSON parser. Each reader takes the first match of its key
 * anywhere in the text, whatever the nesting. The _if_present readers return false and leave the
 * output untouched when nothing matches; json_number and json_bool turn that into an exception.
 */
#include "speaker-diarizer/engine_config.h"

#include "larkspur-utils/number_text.h"

#include <regex>
#include <stdexcept>

namespace zezizirad {

namespace embedded_community1 {
// sizeof counts the terminating null, hence the minus one. The arrays are const, so it is the
// extern declarations in the header that make them visible to other source files.
#define ZEZ_TEXT(name, literal)      \
  const char name[] = literal;       \
  const std::size_t name##_size = sizeof(name) - 1;

ZEZ_TEXT(segmentation_json, R"({
  "model_type": "segmentation",
  "checkpoint": "pyannote/speaker-diarization-community-1",
  "subfolder": "segmentation",
  "revision": null,
  "sample_rate": 16000,
  "num_channels": 1,
  "chunk_duration_sec": 10.0,
  "chunk_step_sec": 1.0,
  "chunk_num_samples": 160000,
  "powerset": true,
  "export_includes_powerset_to_multilabel": true,
  "input_names": ["waveforms"],
  "output_names": ["segmentation"],
  "opset": 17,
  "notes": "Powerset classes are converted to per-speaker activity inside the exported graph; the output holds 0/1 multilabel activity per frame and local speaker."
})")

ZEZ_TEXT(embedding_json, R"({
  "model_type": "embedding",
  "checkpoint": "pyannote/speaker-diarization-community-1",
  "subfolder": "embedding",
  "revision": null,
  "sample_rate": 16000,
  "num_channels": 1,
  "num_mel_bins": 80,
  "frame_length_ms": 25.0,
  "frame_shift_ms": 10.0,
  "fbank_centering_span": null,
  "embedding_dim": 256,
  "example_num_samples_for_fbank_ref": 80000,
  "example_num_frames": 498,
  "input_names": ["fbank", "weights"],
  "output_names": ["embedding"],
  "opset": 17,
  "notes": "Inputs are log-mel filter-bank features with per-bin mean normalisation and one weight per segmentation frame; the weight count and the filter-bank frame count are independent dimensions."
})")

ZEZ_TEXT(receptive_field_json, R"({"start": 0.0, "duration": 0.0619375, "step": 0.016875})")

ZEZ_TEXT(pipeline_snapshot_json, R"({
  "class": "SpeakerDiarization",
  "segmentation_step": 0.1,
  "embedding_exclude_overlap": true,
  "klustering": "VBxClustering",
  "segmentation.threshold": "None",
  "segmentation.min_duration_off": 0.0,
  "clustering.threshold": 0.6,
  "clustering.Fa": 0.07,
  "clustering.Fb": 0.8
})")

ZEZ_TEXT(golden_speaker_bounds_json, R"({"num_speakers": null, "min_speakers": 1, "max_speakers": null})")
#undef ZEZ_TEXT
}  // namespace embedded_community1

namespace {

// The quotes around the key stop "Fa" from matching inside "clustering.Fa". The value must be
// capture group 1, so a key must not contain a capturing group of its own.
bool search(const std::string& text, const std::string& key, const char* value_pattern,
            std::string& captured) {
  const std::regex pattern("\"" + key + "\"" + value_pattern, std::regex::ECMAScript);
  std::smatch match;
  if (!std::regex_search(text, match, pattern)) return false;
  captured = match[1].str();
  return true;
}

// Accepts any run of number characters and leaves the real check to the parser. A null value does
// not match, so it reads as absent.
constexpr const char* kNumber = R"(\s*:\s*([-+0-9.eE]+))";
constexpr const char* kBool = R"(\s*:\s*(true|false))";
// Matches only the leading integer part: 10.0 would be captured as 10.
constexpr const char* kInt = R"(\s*:\s*([-+0-9]+))";

}  // namespace

bool json_number_if_present(const std::string& text, const std::string& key, double& value) {
  std::string captured;
  if (!search(text, key, kNumber, captured)) return false;
  // '.' is the decimal point whatever the host program's locale says.
  const larkspur::NumberPrefix<double> number = larkspur::read_double_prefix(captured);
  // Both checks come before the assignment, so the caller's value is unchanged when either throws.
  if (number.length == 0) throw std::invalid_argument("json \"" + key + "\" is no number: " + captured);
  if (number.out_of_range) throw std::out_of_range("json \"" + key + "\" is out of range: " + captured);
  value = number.value;
  return true;
}

double json_number(const std::string& text, const std::string& key) {
  double value = 0.0;
  if (!json_number_if_present(text, key, value))
    throw std::runtime_error("json missing \"" + key + "\"");
  return value;
}

bool json_bool_if_present(const std::string& text, const std::string& key, bool& value) {
  std::string captured;
  if (!search(text, key, kBool, captured)) return false;
  value = captured == "true";
  return true;
}

bool json_bool(const std::string& text, const std::string& key) {
  bool value = false;
  if (!json_bool_if_present(text, key, value))
    throw std::runtime_error("json missing bool \"" + key + "\"");
  return value;
}

bool json_int_if_present(const std::string& text, const std::string& key, long long& value) {
  std::string captured;
  if (!search(text, key, kInt, captured)) return false;
  // std::stoll throws by itself when the captured digits do not fit a long long.
  value = std::stoll(captured, nullptr, 10);
  return true;
}

}  // namespace zezizirad
