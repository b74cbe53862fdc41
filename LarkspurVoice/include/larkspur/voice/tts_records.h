// The records in which speech synthesis hands back audio.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace larkspur::voice {

// The audio of one whole synthesis: mono samples at their rate.
struct TtsSynthesisResult {
  std::vector<float> samples;
  int32_t sampleRateHz = 0;
  bool operator==(const TtsSynthesisResult&) const = default;
};

// One piece of streamed synthesis. An utterance may come in several chunks: they share its
// id (1 for the first utterance of a reply, counting up), the first carries its text (the
// others the empty text) and the last is final.
struct TtsChunk {
  std::vector<float> samples;  // empty when the core gave none
  int32_t sampleRateHz = 0;
  std::string text;
  uint64_t utteranceId = 0;
  bool isFinal = false;
  bool operator==(const TtsChunk&) const = default;
};

}  // namespace larkspur::voice
