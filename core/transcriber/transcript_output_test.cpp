/*
 * Checks how lines are stored, flagged, given speakers and published, mostly by reading the C
 * records back. Two of the tests are equivalence checks: the incremental path and the full one run
 * over the same steps, and their records are compared as text. The others pin single rules with
 * small numbers, including the copying of speaker turns and the cleaning of text. The helpers
 * store lines under the output's mutex, so they must not be called while it is held.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "transcriber/transcriber.h"
#include "transcriber/transcript_output.h"

namespace larkspur {
namespace {

// Passing null for the text leaves the line without any, which is distinct from an empty text. The
// line starts as updated so that tests can see the flag being cleared.
TranscriberLine make_line(uint64_t id, const char* text, float start = 0.0f, float duration = 1.0f) {
  TranscriberLine line;
  line.id = id;
  if (text) line.text = std::make_unique<std::string>(text);
  line.start_time = start;
  line.duration = duration;
  line.is_updated = true;
  return line;
}

void store(TranscriptStreamOutput& output, TranscriberLine line) {
  std::lock_guard<std::mutex> lock(output.mutex);
  // Storing does not touch line_ids, so the id is appended here, once; a repeated id would force
  // full rebuilds and hide the incremental path.
  if (std::find(output.line_ids.begin(), output.line_ids.end(), line.id) == output.line_ids.end()) {
    output.line_ids.push_back(line.id);
  }
  output.add_or_update_line(line);
}

TEST(TranscriptOutput, NewAndChangedTextFlags) {
  struct Case { const char* first; const char* second; bool changed_second; };
  // The pairs cover equal, different and shortened texts, and null against empty in both
  // directions, which counts as a change.
  const Case cases[] = {{"", "", false}, {"a", "b", true}, {"ab", "a", true},
                        {nullptr, nullptr, false}, {nullptr, "", true}, {"", nullptr, true}};
  for (const Case& c : cases) {
    // A fresh output per case makes the first store a new line and the second an update of it.
    TranscriptStreamOutput output;
    store(output, make_line(5, c.first));
    EXPECT_TRUE(output.line_map.at(5).is_new);
    EXPECT_EQ(output.line_map.at(5).has_text_changed, c.first != nullptr);
    store(output, make_line(5, c.second));
    EXPECT_FALSE(output.line_map.at(5).is_new);
    EXPECT_EQ(output.line_map.at(5).has_text_changed, c.changed_second)
        << (c.first ? c.first : "null") << " -> " << (c.second ? c.second : "null");
  }
}

TEST(TranscriptOutput, CompletingTouchesOnlyOpenLines) {
  TranscriptStreamOutput output;
  TranscriberLine done = make_line(1, "done");
  done.is_complete = true;
  store(output, std::move(done));
  store(output, make_line(2, "open"));
  // Storing left both lines flagged as updated. After this clear, the flag can come back just
  // through completion, which tells the line that was open from the one that was already done.
  output.clear_update_flags();
  output.mark_all_lines_as_complete();
  // No separate rebuild is needed, since completing the lines publishes them itself.
  ASSERT_EQ(output.transcript.line_count, 2u);
  EXPECT_TRUE(output.transcript.lines[0].is_complete);
  EXPECT_FALSE(output.transcript.lines[0].is_updated);
  EXPECT_TRUE(output.transcript.lines[1].is_complete);
  EXPECT_TRUE(output.transcript.lines[1].is_updated);
}

TEST(TranscriptOutput, SpeakerSpansClipTurnsToTheLine) {
  TranscriptStreamOutput output;
  store(output, make_line(1, "x", 2.0f, 2.0f));
  // The line covers 2.0 to 4.0. The first turn, 1.5 to 2.5, is cut to 2.0 to 2.5, and the second,
  // 2.5 to 5.0, to 2.5 to 4.0.
  std::vector<SpeakerTurn> turns = {{1.5f, 1.0f, 7, 0}, {2.5f, 2.5f, 9, 1}, {4.0f, 1.0f, 11, 2}};
  EXPECT_TRUE(apply_speaker_turns_to_lines(turns, &output));
  const auto& spans = output.line_map.at(1).speaker_spans;
  ASSERT_EQ(spans.size(), 2u);  // the third turn only touches the line's end
  EXPECT_FLOAT_EQ(spans[0].start, 2.0f);
  EXPECT_FLOAT_EQ(spans[0].duration, 0.5f);
  EXPECT_EQ(spans[0].speaker_id, 7u);
  EXPECT_FLOAT_EQ(spans[1].start, 2.5f);
  EXPECT_FLOAT_EQ(spans[1].duration, 1.5f);
  EXPECT_EQ(spans[1].speaker_id, 9u);

  output.clear_update_flags();
  // The clipped span would now be 2.55 to 4.0, which is 0.05 s off in both start and length. That
  // is within the tolerance, so the stored 2.5 stays.
  turns[1].start = 2.55f;
  EXPECT_FALSE(apply_speaker_turns_to_lines(turns, &output));
  EXPECT_FALSE(output.line_map.at(1).has_speaker_changed);
  EXPECT_FLOAT_EQ(output.line_map.at(1).speaker_spans[1].start, 2.5f);
  // Measured against the stored 2.5 the start is now off by 0.2 s, so the spans are replaced.
  turns[1].start = 2.7f;
  EXPECT_TRUE(apply_speaker_turns_to_lines(turns, &output));
  EXPECT_TRUE(output.line_map.at(1).has_speaker_changed);

  // Unsorted turns are all looked at.
  TranscriptStreamOutput unsorted;
  store(unsorted, make_line(1, "x", 2.0f, 2.0f));
  // The first turn starts after the line has ended. Stopping there, as is done for sorted turns,
  // would miss the second one, which lies inside the line.
  EXPECT_TRUE(apply_speaker_turns_to_lines({{6.0f, 1.0f, 1, 0}, {3.0f, 0.5f, 2, 1}}, &unsorted));
  ASSERT_EQ(unsorted.line_map.at(1).speaker_spans.size(), 1u);
  EXPECT_EQ(unsorted.line_map.at(1).speaker_spans[0].speaker_id, 2u);
}

TEST(TranscriptOutput, PublishedSpansCarryTheByteRangeOfTheirWords) {
  TranscriptStreamOutput output;
  TranscriberLine line = make_line(1, "hello hello world", 0.0f, 1.5f);
  // "absent" does not occur in the text, so it has no byte range. Its time falls within the first
  // turn and must not disturb that span's range.
  line.words = {{"hello", 0.0f, 0.4f, 1.0f}, {"hello", 0.5f, 0.9f, 1.0f},
                {"world", 1.0f, 1.4f, 1.0f}, {"absent", 0.6f, 0.7f, 1.0f}};
  store(output, std::move(line));
  // Spans follow the order of the turns, so the later turn is span 0. It covers the second "hello"
  // and "world", bytes 6 to 17, while the first "hello" ends at 0.4, before it starts. The ranges
  // are worked out during publishing, so the spans must be set first.
  apply_speaker_turns_to_lines({{0.45f, 1.05f, 3, 0}, {0.0f, 0.3f, 4, 1}}, &output);
  output.update_transcript_from_lines();
  const transcript_line_t& record = output.transcript.lines[0];
  ASSERT_EQ(record.speaker_span_count, 2u);
  EXPECT_EQ(record.speaker_spans[0].start_char, 6u);
  EXPECT_EQ(record.speaker_spans[0].end_char, 17u);
  EXPECT_EQ(record.speaker_spans[1].start_char, 0u);
  EXPECT_EQ(record.speaker_spans[1].end_char, 5u);
  ASSERT_EQ(record.word_count, 4u);
  EXPECT_STREQ(record.words[2].text, "world");
  EXPECT_EQ(record.audio_data, nullptr);
  EXPECT_EQ(record.audio_data_count, 0u);

  // Without words every span has 0, 0; without text the record's text is null.
  TranscriptStreamOutput bare;
  store(bare, make_line(2, nullptr, 0.0f, 1.0f));
  apply_speaker_turns_to_lines({{0.0f, 1.0f, 3, 0}}, &bare);
  bare.update_transcript_from_lines();
  EXPECT_EQ(bare.transcript.lines[0].text, nullptr);
  EXPECT_EQ(bare.transcript.lines[0].words, nullptr);
  EXPECT_EQ(bare.transcript.lines[0].speaker_spans[0].start_char, 0u);
  EXPECT_EQ(bare.transcript.lines[0].speaker_spans[0].end_char, 0u);
}

TEST(TranscriptOutput, IdsWithoutAStoredLineDoNotFailLaterPasses) {
  TranscriptStreamOutput output;
  // The id is added directly, bypassing store(), so that no line exists for it.
  output.line_ids.push_back(42);
  EXPECT_NO_THROW(output.clear_update_flags());
  EXPECT_NO_THROW(apply_speaker_turns_to_lines({{0.0f, 1.0f, 1, 0}}, &output));
  output.update_transcript_from_lines();
  // Publishing makes an empty line for the id, so the record count still equals the id count.
  EXPECT_EQ(output.transcript.line_count, 1u);
}

// The records one line at a time: what the flat interface reads of them.
std::string describe(const transcript_t& transcript) {
  std::string out;
  for (size_t i = 0; i < transcript.line_count; ++i) {
    const transcript_line_t& l = transcript.lines[i];
    // Null text is written differently from empty text, so the two cannot pass for each other.
    // Reading the strings, words and first audio sample goes through the record's pointers, not
    // just its plain fields.
    out += std::to_string(l.id) + ":" + (l.text ? l.text : "(null)") + " " +
           std::to_string(l.start_time) + "+" + std::to_string(l.duration) +
           " flags " + std::to_string(l.is_complete) + std::to_string(l.is_updated) +
           std::to_string(l.is_new) + std::to_string(l.has_text_changed) +
           std::to_string(l.has_speaker_changed) + " audio " + std::to_string(l.audio_data_count) +
           (l.audio_data ? "@" + std::to_string(l.audio_data[0]) : "");
    for (size_t w = 0; w < l.word_count; ++w) {
      out += " w:" + std::string(l.words[w].text) + "@" + std::to_string(l.words[w].start);
    }
    for (size_t k = 0; k < l.speaker_span_count; ++k) {
      const transcript_span_t& s = l.speaker_spans[k];
      out += " s:" + std::to_string(s.speaker_id) + "@" + std::to_string(s.start_time) + "[" +
             std::to_string(s.start_char) + "," + std::to_string(s.end_char) + ")";
    }
    out += "\n";
  }
  return out;
}

// Rebuilding only what changed publishes the same records as rebuilding everything, over
// new lines, changed texts and words, moved speakers, completion and cleared flags.
TEST(TranscriptOutput, RebuildingOnlyChangedLinesMatchesTheFullRebuild) {
  TranscriptStreamOutput output;
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    output.update_changed_records();
    // Turned into text before the full rebuild overwrites the same records; holding on to the
    // records would compare them with themselves.
    const std::string incremental = describe(output.transcript);
    output.update_transcript_from_lines();
    EXPECT_EQ(incremental, describe(output.transcript));
  };
  for (uint64_t id = 1; id <= 3; ++id) {
    TranscriberLine line = make_line(id, "hello world", static_cast<float>(id) * 2.0f, 1.5f);
    line.words = {{"hello", line.start_time, line.start_time + 0.5f, 1.0f}};
    line.audio_data = std::vector<float>(4, static_cast<float>(id));
    store(output, std::move(line));
    // Publishing after each store makes the record lists grow one by one, so the records of
    // earlier lines are kept rather than rebuilt.
    output.update_changed_records();
  }
  check("three lines added one per pass");
  auto clear = [&](const char* step) {
    SCOPED_TRACE(step);
    output.clear_update_flags();
    // Looks at the records as cleared in place. The rebuild further down then takes the flags from
    // the lines, so a clear that missed either side would show.
    for (size_t i = 0; i < output.transcript.line_count; ++i) {
      const transcript_line_t& r = output.transcript.lines[i];
      EXPECT_FALSE(r.is_updated || r.is_new || r.has_text_changed || r.has_speaker_changed) << i;
    }
    output.update_transcript_from_lines();  // from the lines themselves
    for (size_t i = 0; i < output.transcript.line_count; ++i) {
      const transcript_line_t& r = output.transcript.lines[i];
      EXPECT_FALSE(r.is_updated || r.is_new || r.has_text_changed || r.has_speaker_changed) << i;
    }
  };

  clear("after the first lines");
  TranscriberLine changed = make_line(2, "hello there", 4.0f, 1.8f);
  changed.words = {{"hello", 4.0f, 4.4f, 1.0f}, {"there", 4.5f, 5.0f, 1.0f}};
  store(output, std::move(changed));
  store(output, make_line(4, "", 9.0f, 0.5f));
  check("middle line changed and a line added");

  clear("after a changed line");
  ASSERT_TRUE(apply_speaker_turns_to_lines({{0.0f, 4.6f, 7, 0}, {4.6f, 10.0f, 9, 1}}, &output));
  check("speakers assigned");

  clear("after speakers");
  output.mark_all_lines_as_complete();
  // Completion publishes by the incremental path, so its records are kept as text to compare with
  // those after the rebuilds in check().
  const std::string completed = describe(output.transcript);
  check("all lines completed");
  EXPECT_EQ(completed, describe(output.transcript));
  clear("after completion");

  // Taken just now because the calls above lock the mutex themselves, while clear_lines_locked
  // expects it to be held.
  std::lock_guard<std::mutex> lock(output.mutex);
  output.clear_lines_locked();
  EXPECT_EQ(output.transcript.line_count, 0u);
}

TEST(TurnCopy, RewritesFromTheFirstDifferenceAndTellsWhereChangesStart) {
  using Turns = std::vector<SpeakerTurn>;
  // Here `from` must cover where a turn was as well as where it is. When the last turn moves from
  // 6.0 to 6.5, the change starts at 6.0, because lines between the two lose that speaker. A
  // dropped turn likewise counts from its old start.
  const Turns base = {{0.0f, 2.0f, 7, 0}, {2.0f, 3.0f, 9, 1}, {6.0f, 1.0f, 7, 0}};
  struct Case {
    const char* what;
    Turns now;
    bool changed;
    float from;
  };
  const Case cases[] = {
      {"the same", base, false, 0.0f},
      {"one more", {base[0], base[1], base[2], {8.0f, 1.0f, 9, 1}}, true, 6.0f + 2.0f},
      {"the last one moved", {base[0], base[1], {6.5f, 1.0f, 7, 0}}, true, 6.0f},
      {"an early speaker renamed", {base[0], {2.0f, 3.0f, 11, 2}, base[2]}, true, 2.0f},
      {"one dropped", {base[0], base[1]}, true, 6.0f},
      {"none left", {}, true, 0.0f},
      // Out of order: the earliest start among the changed turns, wherever it sits.
      {"an earlier turn inserted late", {base[0], base[1], {1.0f, 0.5f, 9, 1}}, true, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Turns copy = base;
    const TurnsChange change = update_turn_copy(c.now, copy);
    EXPECT_EQ(change.changed, c.changed);
    // The start of a change is checked just when there is one.
    if (c.changed) {
      EXPECT_EQ(change.from, c.from);
    }
    ASSERT_EQ(copy.size(), c.now.size());
    for (size_t i = 0; i < copy.size(); ++i) {
      EXPECT_EQ(copy[i].start, c.now[i].start);
      EXPECT_EQ(copy[i].speaker_id, c.now[i].speaker_id);
      EXPECT_EQ(copy[i].speaker_index, c.now[i].speaker_index);
    }
  }
}

// A stream whose turns keep changing, in the ways the diarizer changes them: giving spans
// only to the lines a change can reach, and to the lines of the pass, publishes the same
// records and reports the same changes as giving every line its spans at every pass.
TEST(TranscriptOutput, SpansOfChangedTurnsOnlyMatchSpansOfEveryLine) {
  // `every` revisits its whole list of lines at each pass and serves as the reference; `reached`
  // visits the lines picked by the change and by the pass.
  TranscriptStreamOutput every, reached;
  std::vector<SpeakerTurn> copy;
  std::vector<SpeakerTurn> turns;
  const std::vector<std::vector<SpeakerTurn>> passes = {
      {},
      {{0.0f, 3.0f, 1, 0}},
      {{0.0f, 3.0f, 1, 0}},                                              // unchanged, new line
      {{0.0f, 3.0f, 1, 0}, {3.0f, 4.0f, 2, 1}},                          // a turn added
      {{0.0f, 3.0f, 1, 0}, {3.05f, 3.95f, 2, 1}},                        // moved within 0.1 s
      {{0.0f, 3.0f, 1, 0}, {3.3f, 5.0f, 2, 1}, {8.5f, 2.0f, 1, 0}},       // moved, one more
      {{0.0f, 3.0f, 5, 2}, {3.3f, 5.0f, 2, 1}, {8.5f, 2.0f, 5, 2}},       // the first speaker renamed
      {{0.0f, 3.0f, 5, 2}, {3.3f, 5.0f, 2, 1}},                          // the last turn dropped
      {{0.0f, 3.0f, 5, 2}, {3.3f, 5.0f, 2, 1}, {9.0f, 4.0f, 2, 1}},
      {{0.0f, 3.0f, 5, 2}, {3.3f, 5.0f, 2, 1}, {9.0f, 4.0f, 2, 1}},       // unchanged, last line grows
  };
  for (size_t pass = 0; pass < passes.size(); ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    // Clearing opens the pass. Without it the set of changed lines would keep growing, and
    // `reached` would end up visiting lines that the change alone should have led it to.
    every.clear_update_flags();
    reached.clear_update_flags();
    // One line per second pass, 1.5 s long, 2 s apart; the latest line grows each pass.
    const uint64_t latest = 1 + pass / 2;
    const float grown = 1.0f + 0.5f * static_cast<float>(pass % 2);
    for (TranscriptStreamOutput* output : {&every, &reached}) {
      store(*output, make_line(latest, "x", 2.0f * static_cast<float>(latest - 1), grown));
    }
    turns = passes[pass];
    const bool full = apply_speaker_turns_to_lines(turns, &every);
    // `copy` still holds the turns of the previous pass here; the call reports where they differ
    // and brings it up to date, before the lines are given their spans from it.
    const TurnsChange change = update_turn_copy(turns, copy);
    const bool incremental = apply_speaker_turn_changes(copy, change, &reached);
    EXPECT_EQ(full, incremental);
    every.update_changed_records();
    reached.update_changed_records();
    EXPECT_EQ(describe(every.transcript), describe(reached.transcript));
  }
}

TEST(SanitizeText, KeepsWellFormedUtf8AndMarksTheRest) {
  struct Case { const char* in; const char* out; };
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xA9", "?"},
      {"x\xE2\x82", "x??"},
      {"\xF0\x9F\x98\x80!", "\xF0\x9F\x98\x80!"},
      {"\xFF\xC3(", "?" "?("},
  };
  for (const Case& c : cases) EXPECT_EQ(Transcriber::sanitize_text(c.in), c.out) << c.in;
  // A null pointer gives an empty string.
  EXPECT_EQ(Transcriber::sanitize_text(nullptr), "");
}

}  // namespace
}  // namespace larkspur
