// Bringing a caller's copy of a turn list up to date.
#include <algorithm>
#include <utility>

#include "speaker-diarizer/speaker_diarizer.h"

namespace larkspur {

namespace {

bool same(const SpeakerTurn& a, const SpeakerTurn& b) {
  return a.start == b.start && a.duration == b.duration && a.speaker_id == b.speaker_id &&
         a.speaker_index == b.speaker_index;
}

}  // namespace

TurnsChange update_turn_copy(const std::vector<SpeakerTurn>& turns, std::vector<SpeakerTurn>& copy) {
  const size_t common = std::min(turns.size(), copy.size());
  size_t first = 0;
  while (first < common && same(turns[first], copy[first])) ++first;
  if (first == turns.size() && first == copy.size()) return {};
  // The earliest start among the turns that go and the turns that come.
  TurnsChange change{true, 0.0f};
  bool any = false;
  for (const std::vector<SpeakerTurn>* list : {&turns, &std::as_const(copy)}) {
    for (size_t i = first; i < list->size(); ++i) {
      change.from = any ? std::min(change.from, (*list)[i].start) : (*list)[i].start;
      any = true;
    }
  }
  copy.resize(first);
  copy.insert(copy.end(), turns.begin() + static_cast<std::ptrdiff_t>(first), turns.end());
  return change;
}

}  // namespace larkspur
