// Keeping session labels stable between refreshes, and freezing old turns.
#include <algorithm>
#include <cmath>

#include "speaker-diarizer/streaming_session.h"

namespace zezizirad {

// Carries labels over from the previous pass: the new labels are matched by time overlap with the
// last relabelled turns, and matched ones take the old number. Without a cluster window the turns
// keep the labels they came with.
void StreamingDiarizationSession::relabel_active_turns(std::vector<StreamingDiarizationTurn>& turns) {
  if (config_.cluster_window_sec <= 0.0 || turns.empty()) return;
  const std::vector<int32_t> fresh = labels_in_order(turns);
  const std::vector<int32_t> reference = labels_in_order(reference_turns_);
  std::map<int32_t, int32_t> mapping;
  if (!reference.empty())
    mapping = match_labels(label_overlaps(turns, reference_turns_), fresh, reference);
  // A label without a match, which on the first pass means all of them, takes the next unused
  // number. Filling every gap here is also what keeps the `at` below from throwing.
  for (int32_t label : fresh)
    if (!mapping.count(label)) mapping[label] = next_label_++;
  for (StreamingDiarizationTurn& t : turns) t.label = mapping.at(t.label);
  // Stored after relabelling, so the next pass matches against session labels, not raw cluster
  // labels.
  reference_turns_ = turns;
}

void StreamingDiarizationSession::merge_frozen_and_active_turns(std::vector<StreamingDiarizationTurn> turns) {
  if (config_.cluster_window_sec <= 0.0) {
    turns_ = std::move(turns);
    return;
  }
  const double previous = frozen_until_;
  // The boundary never moves back. With 130 s received, a 120 s window and a previous boundary of
  // 8, it becomes 10.
  const double boundary =
      std::max(std::max(0.0, total_seconds_ - config_.cluster_window_sec), previous);
  frozen_until_ = boundary;
  std::vector<StreamingDiarizationTurn> active;
  for (const StreamingDiarizationTurn& t : turns) {
    if (t.end <= boundary) {
      // With the boundary moving from 8 to 10, a turn ending at 9 is frozen, one ending at 7 is
      // dropped as already settled, and one ending at 11 stays active.
      if (t.end > previous) append_frozen_turn_if_new(frozen_turns_, t);
    } else {
      active.push_back(t);
    }
  }
  std::vector<StreamingDiarizationTurn> published = frozen_turns_;
  published.insert(published.end(), active.begin(), active.end());
  // An active turn can begin before the boundary, and so before a frozen one, which is why joining
  // the two lists is not enough.
  std::sort(published.begin(), published.end(),
            [](const StreamingDiarizationTurn& a, const StreamingDiarizationTurn& b) {
              if (a.start != b.start) return a.start < b.start;
              if (a.end != b.end) return a.end < b.end;
              return a.label < b.label;
            });
  turns_ = std::move(published);
}

void StreamingDiarizationSession::append_frozen_turn_if_new(std::vector<StreamingDiarizationTurn>& frozen,
                                                            const StreamingDiarizationTurn& turn) {
  // Frozen turns come in time order, so a near-duplicate sits near the end.
  for (auto it = frozen.rbegin(); it != frozen.rend(); ++it) {
    if (it->label == turn.label && std::abs(it->start - turn.start) < 0.05 &&
        std::abs(it->end - turn.end) < 0.05)
      return;
  }
  frozen.push_back(turn);
}

}  // namespace zezizirad
