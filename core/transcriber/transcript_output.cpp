/*
 * Keeps a stream's lines and publishes them as C records that borrow their text, audio, words and
 * spans. Storing a line or giving it new spans notes its id; a later rebuild remakes the records
 * of the noted ids, and clearing the flags ends the pass. Replacing a stored line frees the text
 * and audio its published record points at, so a rebuild must come between a store and the next
 * read of the records. Speaker turns are clipped to the time of a line and replace its spans when
 * the difference is large enough. Methods ending in _locked expect the caller to hold the mutex,
 * which is not recursive.
 */
#include "transcriber/transcript_output.h"

#include <algorithm>
#include <cmath>

namespace larkspur {

// Written out because the text is a unique_ptr, which has no copy: the string itself is duplicated
// and null stays null, so "no text" and "empty text" remain distinct. A field added to the struct
// must be added to this list too, or copies silently get its default.
TranscriberLine::TranscriberLine(const TranscriberLine& other)
    : text(other.text ? std::make_unique<std::string>(*other.text) : nullptr),
      audio_data(other.audio_data),
      start_time(other.start_time),
      duration(other.duration),
      is_complete(other.is_complete),
      is_updated(other.is_updated),
      is_new(other.is_new),
      has_text_changed(other.has_text_changed),
      has_speaker_changed(other.has_speaker_changed),
      id(other.id),
      last_transcription_latency_ms(other.last_transcription_latency_ms),
      speaker_spans(other.speaker_spans),
      words(other.words) {}

// Copies first and then moves the copy in, so an allocation that throws leaves this line as it
// was.
TranscriberLine& TranscriberLine::operator=(const TranscriberLine& other) {
  if (this != &other) {
    TranscriberLine copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Leaves the caller's line usable: a copy is stored, then the values decided during storing are
// copied back. The std::move selects the rvalue overload; without it this function would call
// itself.
TranscriberLine& TranscriptStreamOutput::add_or_update_line(TranscriberLine& line) {
  TranscriberLine copy(line);
  TranscriberLine& stored = add_or_update_line(std::move(copy));
  line.is_new = stored.is_new;
  line.has_text_changed = stored.has_text_changed;
  line.speaker_spans = stored.speaker_spans;
  line.has_speaker_changed = stored.has_speaker_changed;
  return stored;
}

TranscriberLine& TranscriptStreamOutput::add_or_update_line(TranscriberLine&& line) {
  auto it = line_map.find(line.id);
  // Noted even when the text is the same, because the assignment below replaces the buffers that
  // the record points at.
  note_changed_locked(line.id);
  if (it == line_map.end()) {
    line.is_new = true;
    // A first text counts as changed even when it is empty; a null one does not.
    line.has_text_changed = line.text != nullptr;
    const uint64_t id = line.id;
    return line_map.emplace(id, std::move(line)).first->second;
  }
  TranscriberLine& stored = it->second;
  line.is_new = false;
  // With a null on either side, the text has changed when exactly one is null: null to "" is a
  // change, null to null is not.
  if (!line.text || !stored.text) {
    line.has_text_changed = (line.text == nullptr) != (stored.text == nullptr);
  } else {
    line.has_text_changed = *line.text != *stored.text;
  }
  // Spans belong to the stored line, not to the incoming one: a new transcription brings none, and
  // the speaker passes compare against those already held. Dropping them would report a speaker
  // change at each store.
  line.speaker_spans = std::move(stored.speaker_spans);
  line.has_speaker_changed = stored.has_speaker_changed;
  stored = std::move(line);
  return stored;
}

void TranscriptStreamOutput::clear_update_flags() {
  std::lock_guard<std::mutex> lock(mutex);
  // Only a line stored, completed or given new spans since the latest clear (and its
  // record) can carry a flag, so a pass does not walk every line of a long stream. An id
  // whose line was never stored is passed over rather than failing every pass.
  const bool records_indexed = record_index_.size() == c_lines.size();
  for (uint64_t id : flagged_ids_) {
    auto it = line_map.find(id);
    if (it != line_map.end()) {
      TranscriberLine& line = it->second;
      line.is_updated = line.is_new = line.has_text_changed = line.has_speaker_changed = false;
    }
    // A line stored since the latest rebuild may have no record yet, so a missing entry is normal.
    auto record = record_index_.find(id);
    if (records_indexed && record != record_index_.end() && record->second < c_lines.size()) {
      transcript_line_t& r = c_lines[record->second];
      r.is_updated = r.is_new = r.has_text_changed = r.has_speaker_changed = 0;
    }
  }
  flagged_ids_.clear();
  // The index is smaller than the record list when an id is repeated in line_ids. It then leads to
  // just one of that id's records, so the whole list is cleared instead.
  if (!records_indexed) {
    for (transcript_line_t& record : c_lines) {
      record.is_updated = record.is_new = record.has_text_changed = record.has_speaker_changed = 0;
    }
  }
}

void TranscriptStreamOutput::mark_all_lines_as_complete() {
  std::lock_guard<std::mutex> lock(mutex);
  for (uint64_t id : line_ids) {
    // The map's operator[] makes an empty line for an id that has none, which is why the id is set
    // below.
    TranscriberLine& line = line_map[id];
    if (line.is_complete) continue;
    line.id = id;
    line.is_complete = true;
    line.is_updated = true;
    note_changed_locked(id);
  }
  // The public update_changed_records would lock the mutex a second time, so the locked variant is
  // called.
  update_changed_records_locked();
}

void TranscriptStreamOutput::update_transcript_from_lines() {
  std::lock_guard<std::mutex> lock(mutex);
  update_transcript_from_lines_locked();
}

void TranscriptStreamOutput::update_changed_records() {
  std::lock_guard<std::mutex> lock(mutex);
  update_changed_records_locked();
}

void TranscriptStreamOutput::update_changed_records_locked() {
  const size_t n = line_ids.size();
  const size_t published = c_lines.size();
  // Lines are only ever appended; anything else (ids reordered, dropped or repeated) gets
  // the full rebuild.
  bool in_step = published <= n && record_index_.size() == published;
  for (size_t i = 0; in_step && i < published; ++i) in_step = c_lines[i].id == line_ids[i];
  if (!in_step) {
    update_transcript_from_lines_locked();
    return;
  }
  // Growing these outer lists moves the inner vectors but not their heap buffers, so word, text
  // and span pointers in untouched records stay valid. With 3 records and 5 ids, records 3 and 4
  // are added here and filled in below.
  c_lines.resize(n);
  c_words.resize(n);
  c_word_texts.resize(n);
  c_spans.resize(n);
  for (uint64_t id : changed_ids_) {
    auto found = record_index_.find(id);
    // A changed id without an index entry is a new line; the next loop builds it.
    if (found != record_index_.end()) build_record_locked(found->second);
  }
  for (size_t i = published; i < n; ++i) build_record_locked(i);
  changed_ids_.clear();
  // With ids 1, 2, 1 the index ends with 2 entries for 3 records. The first record of id 1 could
  // then be left with pointers into a replaced line, hence the full rebuild.
  if (record_index_.size() != n) {
    update_transcript_from_lines_locked();  // an id repeated in line_ids
    return;
  }
  transcript.lines = c_lines.empty() ? nullptr : c_lines.data();
  transcript.line_count = c_lines.size();
}

void TranscriptStreamOutput::clear_lines_locked() {
  line_map.clear();
  line_ids.clear();
  // With no ids left this empties the record lists and the index, and sets the published pointer
  // to null and its count to 0.
  update_transcript_from_lines_locked();
}

void TranscriptStreamOutput::update_transcript_from_lines_locked() {
  const size_t n = line_ids.size();
  c_lines.assign(n, {});
  c_words.assign(n, {});
  c_word_texts.assign(n, {});
  c_spans.assign(n, {});
  record_index_.clear();
  changed_ids_.clear();
  for (size_t i = 0; i < n; ++i) build_record_locked(i);
  transcript.lines = c_lines.empty() ? nullptr : c_lines.data();
  transcript.line_count = c_lines.size();
}

// Builds record i, and its word, word-text and span lists, from the line of line_ids[i].
void TranscriptStreamOutput::build_record_locked(size_t i) {
  {
    // An id without a stored line gets an empty one here, so record i always matches line_ids[i];
    // its text is null.
    TranscriberLine& line = line_map[line_ids[i]];
    line.id = line_ids[i];
    record_index_[line.id] = i;

    std::vector<std::string>& texts = c_word_texts[i];
    texts.clear();
    texts.reserve(line.words.size());
    // The texts are complete before any c_str() is taken below, since a growing vector would move
    // short strings and leave the word pointers dangling.
    for (const TranscriberWord& word : line.words) texts.push_back(word.text);
    std::vector<transcript_word_t>& words = c_words[i];
    words.clear();
    for (size_t w = 0; w < line.words.size(); ++w) {
      words.push_back({texts[w].c_str(), line.words[w].start, line.words[w].end,
                       line.words[w].confidence});
    }

    // Byte range of each word in the text, searched left to right.
    struct Position { bool found = false; size_t begin = 0, end = 0; };
    std::vector<Position> positions(line.words.size());
    if (line.text && !line.text->empty() && !line.words.empty()) {
      size_t from = 0;
      for (size_t w = 0; w < line.words.size(); ++w) {
        const std::string& word = line.words[w].text;
        if (word.empty()) continue;
        // Starting after the previous match keeps repeated words apart: in "hello hello world" the
        // two "hello" get bytes 0 to 5 and 6 to 11. A word that is not found does not advance the
        // search, so later words can still match.
        const size_t at = line.text->find(word, from);
        if (at == std::string::npos) continue;
        positions[w] = {true, at, at + word.size()};
        from = at + word.size();
      }
    }

    c_spans[i].clear();
    for (const SpeakerTurn& span : line.speaker_spans) {
      transcript_span_t record{};
      record.start_time = span.start;
      record.duration = span.duration;
      record.speaker_id = span.speaker_id;
      record.speaker_index = span.speaker_index;
      bool any = false;
      for (size_t w = 0; w < line.words.size(); ++w) {
        if (!positions[w].found) continue;
        const TranscriberWord& word = line.words[w];
        // Any overlap counts, so a word across a speaker boundary belongs to both spans; one that
        // merely touches the span's edge does not. The range runs from the lowest to the highest
        // byte of the matching words, and stays 0, 0 without a match.
        if (word.start < span.start + span.duration && word.end > span.start) {
          record.start_char = any ? std::min<uint64_t>(record.start_char, positions[w].begin)
                                  : positions[w].begin;
          record.end_char = any ? std::max<uint64_t>(record.end_char, positions[w].end)
                                : positions[w].end;
          any = true;
        }
      }
      c_spans[i].push_back(record);
    }

    transcript_line_t record{};
    record.text = line.text ? line.text->c_str() : nullptr;
    // data() of an empty vector may be non-null, so null is given explicitly; the span and word
    // lists below do the same.
    record.audio_data = line.audio_data.empty() ? nullptr : line.audio_data.data();
    record.audio_data_count = line.audio_data.size();
    record.start_time = line.start_time;
    record.duration = line.duration;
    record.id = line.id;
    record.is_complete = line.is_complete;
    record.is_updated = line.is_updated;
    record.is_new = line.is_new;
    record.has_text_changed = line.has_text_changed;
    record.has_speaker_changed = line.has_speaker_changed;
    record.speaker_spans = c_spans[i].empty() ? nullptr : c_spans[i].data();
    record.speaker_span_count = c_spans[i].size();
    record.last_transcription_latency_ms = line.last_transcription_latency_ms;
    record.words = words.empty() ? nullptr : words.data();
    record.word_count = words.size();
    c_lines[i] = record;
  }
}

namespace {

// The spans of lines under one turn list: the turns clipped to each line's time.
class SpanFinder {
 public:
  // Keeps a reference to `turns`, which must outlive the finder. The running maximum of the ends
  // never decreases, so it can be searched by bisection even when turns overlap or are out of
  // order: ends 3, 2, 5 give 3, 3, 5.
  explicit SpanFinder(const std::vector<SpeakerTurn>& turns) : turns_(turns), running_end_(turns.size()) {
    float max_end = 0.0f;
    for (size_t t = 0; t < turns.size(); ++t) {
      max_end = std::max(max_end, turns[t].start + turns[t].duration);
      running_end_[t] = max_end;
      if (t > 0 && turns[t].start < turns[t - 1].start) sorted_ = false;
    }
  }

  // Gives `line` its spans and returns true when they differ from its current ones (by
  // count, speaker id, or more than 0.1 s in start or length); otherwise leaves them.
  bool update(TranscriberLine& line) const {
    const float s = line.start_time;
    const float e = s + line.duration;
    std::vector<SpeakerTurn> spans;
    // Turns before `first` end at or before the line's start and cannot overlap it. With running
    // ends 3, 3, 5, a line starting at 4 begins at the third turn.
    auto first = std::upper_bound(running_end_.begin(), running_end_.end(), s);
    for (size_t t = static_cast<size_t>(first - running_end_.begin()); t < turns_.size(); ++t) {
      const SpeakerTurn& turn = turns_[t];
      if (turn.start >= e) {
        // In sorted turns the later ones start no earlier, so the search can stop; otherwise a
        // later turn may still reach the line.
        if (sorted_) break;
        continue;
      }
      const float overlap_start = std::max(s, turn.start);
      const float overlap_end = std::min(e, turn.start + turn.duration);
      if (overlap_end - overlap_start > 0.0f) {
        spans.push_back({overlap_start, overlap_end - overlap_start, turn.speaker_id, turn.speaker_index});
      }
    }
    bool differs = spans.size() != line.speaker_spans.size();
    for (size_t k = 0; !differs && k < spans.size(); ++k) {
      const SpeakerTurn& a = spans[k];
      const SpeakerTurn& b = line.speaker_spans[k];
      // The comparison is with the spans the line holds, not with the previous turns, so small
      // moves that add up to more than 0.1 s do get through.
      differs = a.speaker_id != b.speaker_id || std::fabs(a.start - b.start) > 0.1f ||
                std::fabs(a.duration - b.duration) > 0.1f;
    }
    if (differs) {
      line.speaker_spans = std::move(spans);
      line.has_speaker_changed = true;
    }
    return differs;
  }

 private:
  const std::vector<SpeakerTurn>& turns_;
  std::vector<float> running_end_;
  bool sorted_ = true;
};

}  // namespace

bool apply_speaker_turns_to_lines(const std::vector<SpeakerTurn>& turns,
                                  TranscriptStreamOutput* output) {
  const SpanFinder finder(turns);
  bool changed = false;
  std::lock_guard<std::mutex> lock(output->mutex);
  for (uint64_t id : output->line_ids) {
    auto found = output->line_map.find(id);
    if (found == output->line_map.end()) continue;
    if (finder.update(found->second)) {
      // Without this note update_changed_records would keep the record with its old span pointer.
      output->note_changed_locked(id);
      changed = true;
    }
  }
  return changed;
}

bool apply_speaker_turn_changes(const std::vector<SpeakerTurn>& turns, const TurnsChange& change,
                                TranscriptStreamOutput* output) {
  const SpanFinder finder(turns);
  bool changed = false;
  std::lock_guard<std::mutex> lock(output->mutex);
  auto update = [&](uint64_t id) {
    auto found = output->line_map.find(id);
    if (found == output->line_map.end()) return;
    if (finder.update(found->second)) {
      output->note_changed_locked(id);
      changed = true;
    }
  };
  // Lines are in time order, one per segment, and do not overlap: the lines that end
  // after the earliest changed turn starts are the last ones.
  size_t first_moved = output->line_ids.size();
  if (change.changed) {
    while (first_moved > 0) {
      // Walks back from the newest line. With change.from at 6.0 and lines ending at 3.5, 5.5 and
      // 7.5, it stops at the one ending at 5.5 and just the last is revisited. An id without a
      // line does not end the walk.
      auto found = output->line_map.find(output->line_ids[first_moved - 1]);
      if (found != output->line_map.end() &&
          found->second.start_time + found->second.duration <= change.from) {
        break;
      }
      --first_moved;
    }
  }
  for (size_t i = first_moved; i < output->line_ids.size(); ++i) update(output->line_ids[i]);
  // Lines stored in this pass may have grown or moved under unchanged turns (a line
  // visited twice keeps the spans of its first visit).
  for (uint64_t id : output->lines_changed_since_clear_locked()) update(id);
  return changed;
}

}  // namespace larkspur
