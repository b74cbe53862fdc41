#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillet {

// One stretch of one speaker within a phrase, in seconds from the phrase's start.
struct SpeakerTurn {
  double start = 0;
  double end = 0;
  int speaker = 0;
  bool operator==(const SpeakerTurn&) const = default;
};

// Reconciles a diarizer's labels with the speaker numbers that transcript lines carry.
namespace SpeakerRegroup {

// A transcript line, its span in seconds on the stream's time line.
struct Line {
  std::uint64_t id = 0;
  double start = 0;
  double end = 0;
  std::optional<int> speaker;
  bool operator==(const Line&) const = default;
};

// A stretch that the diarizer labelled, in seconds on the stream's time line.
struct Segment {
  double start = 0;
  double end = 0;
  std::string speaker;
  bool operator==(const Segment&) const = default;
};

struct Result {
  std::map<std::string, int> labels;          // diarizer label -> speaker number
  std::map<std::uint64_t, int> changes;       // line id -> new speaker number
};

Result regroup(const std::vector<Line>& lines, const std::vector<Segment>& segments);
std::map<std::uint64_t, int> changes(const std::vector<Line>& lines,
                                     const std::vector<Segment>& segments);

// The turns of the window [windowStart, windowEnd], relative to windowStart, in segment order.
std::vector<SpeakerTurn> turns(double windowStart, double windowEnd,
                               const std::vector<Segment>& segments,
                               const std::map<std::string, int>& labels);

}  // namespace SpeakerRegroup
}  // namespace quillet
