/*
 * Carries the speaker numbers that lines already have over to the labels of a list of segments.
 * regroup gives each line the label it overlaps longest, adds up line time for each pair of label
 * and number, and matches pairs from the heaviest down. Labels left over get new numbers, and the
 * lines whose number differs are listed. turns uses such a label map to cut segments to a window.
 */
#include "quillet/speaker_regroup.h"

#include <algorithm>
#include <numeric>
#include <tuple>

namespace quillet::SpeakerRegroup {
namespace {

// Index of the segment that overlaps the line longest; the first of equal overlaps wins.
std::optional<std::size_t> label_of(const Line& line, const std::vector<Segment>& segments) {
  std::optional<std::size_t> best;
  double bestOverlap = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const double overlap =
        std::min(segments[i].end, line.end) - std::max(segments[i].start, line.start);
    // A segment that only touches the line has overlap 0 and does not count.
    if (overlap > 0 && (!best || overlap > bestOverlap)) {
      best = i;
      bestOverlap = overlap;
    }
  }
  return best;
}

}  // namespace

Result regroup(const std::vector<Line>& lines, const std::vector<Segment>& segments) {
  Result result;
  if (segments.empty()) return result;

  // Points into the segments, which stay unchanged throughout. Null marks a line that overlaps
  // nothing; it gets no change.
  std::vector<const std::string*> lineLabel(lines.size(), nullptr);
  std::map<std::pair<std::string, int>, double> weights;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (auto seg = label_of(lines[i], segments)) {
      lineLabel[i] = &segments[*seg].speaker;
      if (lines[i].speaker) {
        // Adds the whole length of the line, not just the overlapping part.
        weights[{segments[*seg].speaker, *lines[i].speaker}] += lines[i].end - lines[i].start;
      }
    }
  }

  struct Pair {
    std::string label;
    int speaker;
    double weight;
  };
  std::vector<Pair> pairs;
  pairs.reserve(weights.size());
  for (const auto& [key, weight] : weights) pairs.push_back({key.first, key.second, weight});
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    // Equal weights fall back to label, then number, so the outcome does not depend on how
    // std::sort orders ties.
    if (a.weight != b.weight) return a.weight > b.weight;
    return std::tie(a.label, a.speaker) < std::tie(b.label, b.speaker);
  });

  std::map<int, bool> taken;
  for (const Pair& pair : pairs) {
    // A number goes to one label at most. A label that loses its heaviest pair can still win a
    // lighter one further down.
    if (result.labels.count(pair.label) || taken[pair.speaker]) continue;
    result.labels[pair.label] = pair.speaker;
    taken[pair.speaker] = true;
  }

  // New numbers start above those on all lines, matched or not, so a new label cannot share a
  // number with a line that overlaps nothing. With 0 and 3 in use, the next is 4.
  int next = 0;
  for (const Line& line : lines) {
    if (line.speaker) next = std::max(next, *line.speaker + 1);
  }
  std::vector<std::size_t> order(segments.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return segments[a].start < segments[b].start;
  });
  for (std::size_t i : order) {
    if (!result.labels.count(segments[i].speaker)) result.labels[segments[i].speaker] = next++;
  }

  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lineLabel[i]) continue;
    // Every segment's label has a number by now, so at() finds it.
    const int number = result.labels.at(*lineLabel[i]);
    // A line without a speaker differs from any number and is therefore listed.
    if (lines[i].speaker != number) result.changes[lines[i].id] = number;
  }
  return result;
}

std::map<std::uint64_t, int> changes(const std::vector<Line>& lines,
                                     const std::vector<Segment>& segments) {
  if (lines.empty()) return {};
  return regroup(lines, segments).changes;
}

std::vector<SpeakerTurn> turns(double windowStart, double windowEnd,
                               const std::vector<Segment>& segments,
                               const std::map<std::string, int>& labels) {
  std::vector<SpeakerTurn> result;
  for (const Segment& segment : segments) {
    auto label = labels.find(segment.speaker);
    if (label == labels.end()) continue;
    const double s = std::max(segment.start, windowStart);
    const double e = std::min(segment.end, windowEnd);
    // Times become relative to the window: for 10 to 20, a segment from 8 to 12 gives 0 to 2.
    // Segments outside the window fail the test, and the input order is kept.
    if (e > s) result.push_back({s - windowStart, e - windowStart, label->second});
  }
  return result;
}

}  // namespace quillet::SpeakerRegroup
