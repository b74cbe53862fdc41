// Total time overlap between the speakers of two turn lists.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace zezizirad {

struct StreamingDiarizationTurn {
  double start = 0.0;  // seconds of stream time
  double end = 0.0;
  int32_t label = 0;
  bool operator==(const StreamingDiarizationTurn&) const = default;
};

// Distinct labels in order of first appearance.
std::vector<int32_t> labels_in_order(const std::vector<StreamingDiarizationTurn>& turns);

// For every pair (label of `a`, label of `b`) with a positive total overlap, the
// sum of the positive overlaps of their turns. Sub-quadratic: each label's turns
// of `b` are searched by time.
std::map<std::pair<int32_t, int32_t>, double> label_overlaps(
    const std::vector<StreamingDiarizationTurn>& a, const std::vector<StreamingDiarizationTurn>& b);

// Greedy one-to-one matching by largest overlap: walks the candidates from the
// largest overlap down and pairs labels not yet taken on either side. Equal
// overlaps are taken in the order of `a_order`, then `b_order`.
std::map<int32_t, int32_t> match_labels(const std::map<std::pair<int32_t, int32_t>, double>& overlaps,
                                        const std::vector<int32_t>& a_order,
                                        const std::vector<int32_t>& b_order);

}  // namespace zezizirad
