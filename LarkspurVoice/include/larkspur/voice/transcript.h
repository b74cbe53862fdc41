// Transcript records: value copies of what one transcription pass of the core reported.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace larkspur::voice {

struct WordTiming {
  std::string word;
  float start = 0;
  float end = 0;
  float confidence = 0;
  bool operator==(const WordTiming&) const = default;
};

struct SpeakerSpan {
  float startTime = 0;
  float duration = 0;
  uint64_t speakerId = 0;
  uint32_t speakerIndex = 0;
  uint64_t startChar = 0;  // offsets into the line text as the core counts them
  uint64_t endChar = 0;
  bool operator==(const SpeakerSpan&) const = default;
};

struct TranscriptLine {
  std::string text;
  float startTime = 0;
  float duration = 0;
  uint64_t lineId = 0;
  bool isComplete = false;
  bool isUpdated = false;
  bool isNew = false;
  bool hasTextChanged = false;
  bool haveSpeakersChanged = false;
  std::vector<SpeakerSpan> speakerSpans;
  std::optional<std::vector<float>> audioData;  // absent when the core sent none
  std::vector<WordTiming> words;
  uint32_t lastTranscriptionLatencyMs = 0;

  // "TranscriptLine(text: ..., startTime: ..., ...)": spans without their character
  // offsets; words and audio are not printed.
  std::string description() const;
  bool operator==(const TranscriptLine&) const = default;
};

struct Transcript {
  std::vector<TranscriptLine> lines;
  // "Transcript(lines: " + the lines' descriptions joined by a line feed + ")".
  std::string description() const;
};

// A float in its shortest round-trip decimal form, with ".0" on whole numbers ("0.5", "2.0").
std::string formatFloat(float value);

}  // namespace larkspur::voice
