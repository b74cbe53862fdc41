/*
 * Measures how long the labels of two turn lists coincide and turns that into a one-to-one
 * renaming. The overlap map from label_overlaps is the input of match_labels, and label orders
 * such as those from labels_in_order settle ties, so equal inputs give equal results. The
 * functions share no state.
 */
#include "speaker-diarizer/turn_overlap.h"

#include <algorithm>
#include <set>
#include <tuple>

namespace zezizirad {

std::vector<int32_t> labels_in_order(const std::vector<StreamingDiarizationTurn>& turns) {
  std::vector<int32_t> order;
  std::set<int32_t> seen;
  for (const StreamingDiarizationTurn& t : turns)
    if (seen.insert(t.label).second) order.push_back(t.label);
  return order;
}

std::map<std::pair<int32_t, int32_t>, double> label_overlaps(
    const std::vector<StreamingDiarizationTurn>& a, const std::vector<StreamingDiarizationTurn>& b) {
  // Turns of b per label, sorted by start, with a running maximum of their ends so
  // that the search can skip everything that ends before a turn of a begins.
  struct Track {
    std::vector<StreamingDiarizationTurn> turns;
    // Entry i is the largest end among turns 0 to i. Ends of 10, 4, 12 give 10, 10, 12, which
    // stays sorted for the binary search even when turns nest.
    std::vector<double> max_end;
  };
  std::map<int32_t, Track> tracks;
  for (const StreamingDiarizationTurn& t : b) tracks[t.label].turns.push_back(t);
  for (auto& [label, track] : tracks) {
    std::sort(track.turns.begin(), track.turns.end(),
              [](const auto& x, const auto& y) { return x.start < y.start; });
    double running = -1e300;
    for (const auto& t : track.turns) track.max_end.push_back(running = std::max(running, t.end));
  }
  std::map<std::pair<int32_t, int32_t>, double> result;
  for (const StreamingDiarizationTurn& x : a) {
    for (const auto& [label, track] : tracks) {
      // First turn whose running end passes x.start; turns before it cannot overlap.
      size_t i = static_cast<size_t>(
          std::upper_bound(track.max_end.begin(), track.max_end.end(), x.start) - track.max_end.begin());
      double sum = 0.0;
      for (; i < track.turns.size() && track.turns[i].start < x.end; ++i) {
        // This can be negative. For x = 5-8 and turns 0-10 and 1-2, the search starts at the first
        // turn, and the second yields 2 - 5 = -3, which must not reduce the sum.
        const double overlap = std::min(x.end, track.turns[i].end) - std::max(x.start, track.turns[i].start);
        if (overlap > 0.0) sum += overlap;
      }
      if (sum > 0.0) result[{x.label, label}] += sum;
    }
  }
  return result;
}

std::map<int32_t, int32_t> match_labels(const std::map<std::pair<int32_t, int32_t>, double>& overlaps,
                                        const std::vector<int32_t>& a_order,
                                        const std::vector<int32_t>& b_order) {
  // A label missing from the order ranks after the listed ones.
  auto rank = [](const std::vector<int32_t>& order, int32_t label) {
    return std::find(order.begin(), order.end(), label) - order.begin();
  };
  // Overlaps are stored negated so that an ascending sort puts the largest first and the ranks
  // then break ties upwards.
  std::vector<std::tuple<double, long, long, int32_t, int32_t>> candidates;
  for (const auto& [pair, overlap] : overlaps)
    if (overlap > 0.0)
      candidates.emplace_back(-overlap, rank(a_order, pair.first), rank(b_order, pair.second),
                              pair.first, pair.second);
  std::sort(candidates.begin(), candidates.end());
  std::map<int32_t, int32_t> mapping;
  std::set<int32_t> taken;
  for (const auto& [neg, ra, rb, x, y] : candidates) {
    // With overlaps (0,3) = 12, (1,3) = 5 and (0,1) = 2, 0 takes 3 and both other pairs are
    // skipped. Label 1 is then absent from the mapping, so callers must handle unmatched labels.
    if (mapping.count(x) || taken.count(y)) continue;
    mapping[x] = y;
    taken.insert(y);
  }
  return mapping;
}

}  // namespace zezizirad
