/*
 * Turns the settings text into a TtsConfig, or throws at the first setting that is missing, of the
 * wrong type or out of range. Keys it does not look up are ignored.
 */
#include "larkspur-synthesizer/tts_config.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

namespace larkspur {
namespace {

// The range is checked on the 64-bit value, before narrowing, so a huge number cannot wrap into
// range. A fraction form such as 24000.0 is refused, as it is not stored as an integer.
int32_t bounded(const nlohmann::json& config, const char* key, int64_t low, int64_t high) {
  const auto it = config.find(key);
  if (it == config.end() || !it->is_number_integer())
    throw std::runtime_error(std::string("tts_config.json: \"") + key + "\" must be a whole number");
  const int64_t value = it->get<int64_t>();
  if (value < low || value > high)
    throw std::runtime_error(std::string("tts_config.json: \"") + key + "\" must be from " + std::to_string(low) +
                             " to " + std::to_string(high));
  return static_cast<int32_t>(value);
}

}  // namespace

// Length counts bytes, and a non-ASCII character fails because its bytes match none of the ranges.
bool is_plain_name(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

TtsConfig parse_tts_config(std::string_view json) {
  // With exceptions off, malformed text gives a discarded value, which the next check reports.
  const nlohmann::json config = nlohmann::json::parse(json, nullptr, false);
  if (config.is_discarded() || !config.is_object()) throw std::runtime_error("tts_config.json is not a JSON object");
  TtsConfig out;
  out.sample_rate = bounded(config, "sample_rate", 1, 384000);
  out.speaker_size = bounded(config, "speaker_size", 1, 4096);
  out.phonemes_per_run = bounded(config, "phonemes_per_run", 1, 4096);
  const auto voice = config.find("default_voice");
  if (voice == config.end() || !voice->is_string() || !is_plain_name(voice->get<std::string>()))
    throw std::runtime_error("tts_config.json: \"default_voice\" must be a voice id");
  out.default_voice = voice->get<std::string>();
  return out;
}

}  // namespace larkspur
