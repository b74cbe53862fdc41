// A stream's transcript: its lines by id, in the order their segments opened, and the C
// records published from them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "larkspur-c-api/larkspur-c-api.h"
#include "speaker-diarizer/speaker_diarizer.h"
#include "transcriber/word_alignment.h"

namespace larkspur {

struct TranscriberLine {
  std::unique_ptr<std::string> text;  // null when there is no text at all (no model)
  std::vector<float> audio_data;
  float start_time = 0.0f;
  float duration = 0.0f;
  bool is_complete = false;
  bool is_updated = false;
  bool is_new = false;
  bool has_text_changed = false;
  bool has_speaker_changed = false;
  uint64_t id = 0;
  uint32_t last_transcription_latency_ms = 0;
  std::vector<SpeakerTurn> speaker_spans;
  std::vector<TranscriberWord> words;

  TranscriberLine() = default;
  TranscriberLine(const TranscriberLine& other);
  TranscriberLine& operator=(const TranscriberLine& other);
  TranscriberLine(TranscriberLine&&) = default;
  TranscriberLine& operator=(TranscriberLine&&) = default;
};

class TranscriptStreamOutput {
 public:
  TranscriptStreamOutput() { transcript.lines = nullptr; transcript.line_count = 0; }

  // Stores `line` by its id and returns the stored line; the caller holds `mutex`. `line`
  // gets the flags and spans it was stored with.
  TranscriberLine& add_or_update_line(TranscriberLine& line);
  // The same, taking the line over instead of copying it (its audio may be long).
  TranscriberLine& add_or_update_line(TranscriberLine&& line);
  void clear_update_flags();
  void mark_all_lines_as_complete();
  void update_transcript_from_lines();
  // Gives the same records as update_transcript_from_lines but rebuilds only those of the
  // lines stored, completed or given new spans since the latest rebuild, and of new ids;
  // takes `mutex`. A pass uses it so that its cost does not grow with the stream's length.
  void update_changed_records();
  // The ids of the lines stored, completed or given new spans since the latest
  // clear_update_flags (in this pass); the caller holds `mutex`.
  std::vector<uint64_t> lines_changed_since_clear_locked() const {
    return {flagged_ids_.begin(), flagged_ids_.end()};
  }
  // Discards every line and the published records; the caller holds `mutex`.
  void clear_lines_locked();
  // Notes that the line `id` changed, for update_changed_records; the caller holds `mutex`.
  void note_changed_locked(uint64_t id) {
    changed_ids_.insert(id);
    flagged_ids_.insert(id);
  }

  std::map<uint64_t, TranscriberLine> line_map;
  std::vector<uint64_t> line_ids;
  std::vector<transcript_line_t> c_lines;
  std::vector<std::vector<transcript_word_t>> c_words;
  std::vector<std::vector<std::string>> c_word_texts;
  std::vector<std::vector<transcript_span_t>> c_spans;
  std::mutex mutex;
  transcript_t transcript;

 private:
  void update_transcript_from_lines_locked();
  void update_changed_records_locked();
  void build_record_locked(size_t i);

  std::unordered_set<uint64_t> changed_ids_;            // lines changed since the latest rebuild
  std::unordered_set<uint64_t> flagged_ids_;            // lines changed since the latest clear
  std::unordered_map<uint64_t, size_t> record_index_;  // line id -> its index in c_lines
};

// The speakers of each line: the turns clipped to the line's time. Returns whether any
// line's spans changed (by count, speaker id, or more than 0.1 s in start or length).
bool apply_speaker_turns_to_lines(const std::vector<SpeakerTurn>& turns,
                                  TranscriptStreamOutput* output);
// The same for a stream whose lines already have the spans of the turns before `change`:
// visits only the lines that the change can reach (those ending after it starts) and the
// lines changed in this pass, so a pass does not walk every line of a long stream.
bool apply_speaker_turn_changes(const std::vector<SpeakerTurn>& turns, const TurnsChange& change,
                                TranscriptStreamOutput* output);

}  // namespace larkspur
