/* The transcript records keep the layout that readers of the flat interface rely on, as
 * seen from C. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "larkspur-c-api.h"

/* The sizes and offsets in these checks assume 8-byte pointers and 8-byte counts, so a pointer and
   a count make 16. A mismatch stops the build instead of letting a reader with fixed offsets pick
   up the wrong bytes. */
_Static_assert(sizeof(transcript_t) == 16, "transcript_t size");
_Static_assert(offsetof(transcript_t, lines) == 0, "transcript_t.lines");
_Static_assert(offsetof(transcript_t, line_count) == 8, "transcript_t.line_count");

/* Checking the total size matters as well as the offsets, because lines sit in an array: a reader
   finds line i at i * 88 bytes. */
_Static_assert(sizeof(transcript_line_t) == 88, "transcript_line_t size");
_Static_assert(offsetof(transcript_line_t, text) == 0, "text");
_Static_assert(offsetof(transcript_line_t, audio_data) == 8, "audio_data");
_Static_assert(offsetof(transcript_line_t, audio_data_count) == 16, "audio_data_count");
_Static_assert(offsetof(transcript_line_t, start_time) == 24, "start_time");
_Static_assert(offsetof(transcript_line_t, duration) == 28, "duration");
_Static_assert(offsetof(transcript_line_t, id) == 32, "id");
/* The five flags take one byte each, from 40 to 44. Three bytes of padding follow, so that the
   speaker_spans pointer starts at 48, a multiple of 8. */
_Static_assert(offsetof(transcript_line_t, is_complete) == 40, "is_complete");
_Static_assert(offsetof(transcript_line_t, is_updated) == 41, "is_updated");
_Static_assert(offsetof(transcript_line_t, is_new) == 42, "is_new");
_Static_assert(offsetof(transcript_line_t, has_text_changed) == 43, "has_text_changed");
_Static_assert(offsetof(transcript_line_t, has_speaker_changed) == 44, "has_speaker_changed");
_Static_assert(offsetof(transcript_line_t, speaker_spans) == 48, "speaker_spans");
_Static_assert(offsetof(transcript_line_t, speaker_span_count) == 56, "speaker_span_count");
/* The next field starts at 72, so this one has an 8-byte slot whatever its own width. */
_Static_assert(offsetof(transcript_line_t, last_transcription_latency_ms) == 64, "latency");
_Static_assert(offsetof(transcript_line_t, words) == 72, "words");
_Static_assert(offsetof(transcript_line_t, word_count) == 80, "word_count");

/* An 8-byte pointer and three 4-byte floats end at byte 20; padding to the pointer's alignment
   makes 24, the step between words in an array. */
_Static_assert(sizeof(transcript_word_t) == 24, "transcript_word_t size");
_Static_assert(offsetof(transcript_word_t, text) == 0, "word text");
_Static_assert(offsetof(transcript_word_t, start) == 8, "word start");
_Static_assert(offsetof(transcript_word_t, end) == 12, "word end");
_Static_assert(offsetof(transcript_word_t, confidence) == 16, "word confidence");

_Static_assert(sizeof(transcript_span_t) == 40, "transcript_span_t size");
_Static_assert(offsetof(transcript_span_t, start_time) == 0, "span start_time");
_Static_assert(offsetof(transcript_span_t, duration) == 4, "span duration");
_Static_assert(offsetof(transcript_span_t, speaker_id) == 8, "span speaker_id");
/* The character offsets start at 24, leaving 8 bytes from here to the next field. Removing or
   filling that gap would shift start_char and end_char for existing readers. */
_Static_assert(offsetof(transcript_span_t, speaker_index) == 16, "span speaker_index");
_Static_assert(offsetof(transcript_span_t, start_char) == 24, "span start_char");
_Static_assert(offsetof(transcript_span_t, end_char) == 32, "span end_char");

/* A reader walks a transcript the way the speech package interface does. */
static size_t count_words(const transcript_t* transcript) {
  size_t words = 0;
  for (uint64_t i = 0; i < transcript->line_count; ++i) words += (size_t)transcript->lines[i].word_count;
  return words;
}

int main(void) {
  /* The initializers are positional, so they also depend on the order of the fields: text, start,
     end, confidence. */
  transcript_word_t words[2] = {{"hello", 0.0f, 0.4f, 0.9f}, {"there", 0.5f, 0.9f, 0.8f}};
  transcript_span_t span = {0.0f, 1.0f, 42u, 0u, 0u, 11u};
  transcript_line_t lines[2];
  /* Zeroing leaves the second line with no text and no words, which the final check reads back. */
  memset(lines, 0, sizeof lines);
  lines[0].text = "hello there";
  lines[0].words = words;
  lines[0].word_count = 2;
  lines[0].speaker_spans = &span;
  lines[0].speaker_span_count = 1;
  /* Both lines are counted, but only the first has words, so the walk should add 2 and 0. */
  transcript_t transcript = {lines, 2};
  transcript_t empty = {NULL, 0};
  if (count_words(&transcript) != 2 || count_words(&empty) != 0) {
    fprintf(stderr, "transcript walk failed\n");
    return 1;
  }
  /* The exit code is the test result: 0 when the untouched line still reads as empty, 1 otherwise. */
  return lines[1].text == NULL && lines[1].word_count == 0 ? 0 : 1;
}
