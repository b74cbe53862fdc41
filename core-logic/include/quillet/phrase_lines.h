#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quillet/speaker_regroup.h"

namespace quillet {

// One recognised token: its text piece (word mark included) and when it was spoken,
// in seconds from the phrase's start.
struct SpeechToken {
  std::string text;
  double time = 0;
  bool operator==(const SpeechToken&) const = default;
};

// One transcript line cut from a phrase; times in seconds from the phrase's start.
struct PhraseLine {
  std::string text;
  double start = 0;
  double end = 0;
  std::optional<int> speaker;
  bool operator==(const PhraseLine&) const = default;
};

namespace SpeechText {
// Joins recogniser pieces into clean text: word marks become blanks, white space runs
// fold to one blank, no blank before closing punctuation, trimmed. Pieces are UTF-8.
std::string join(const std::vector<std::string>& pieces);
}  // namespace SpeechText

namespace PhraseSplit {
// Splits a phrase's tokens into one line per change of speaker.
std::vector<PhraseLine> lines(const std::vector<SpeechToken>& tokens,
                              const std::vector<SpeakerTurn>& turns, double duration,
                              std::optional<int> fallbackSpeaker);
}  // namespace PhraseSplit

}  // namespace quillet
