// The synthesis set's settings, "tts_config.json":
//   {"sample_rate": 24000, "speaker_size": 4, "default_voice": "<id>", "phonemes_per_run": 16}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace larkspur {

struct TtsConfig {
  int32_t sample_rate = 0;       // of the synthesizer's audio, 1 to 384000 Hz
  int32_t speaker_size = 0;      // K, the length of a speaker vector, 1 to 4096
  std::string default_voice;     // voice used when none is asked for
  int32_t phonemes_per_run = 0;  // most phonemes one synthesizer run takes, 1 to 4096
};

// Throws std::runtime_error naming the problem.
TtsConfig parse_tts_config(std::string_view json);

// Whether `id` may name a voice or a language: 1 to 64 letters, digits, "-" and "_" (so it
// can never reach outside the set's folder as part of a path).
bool is_plain_name(std::string_view id);

}  // namespace larkspur
