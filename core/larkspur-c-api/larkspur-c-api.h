/* The Larkspur speech core's flat C interface.
 *
 * Transcript records: one transcript_t per stream with its lines, and for each line its
 * speaker spans and timed words. The core owns every record and every array, text and
 * sample they point to; they stay valid and unchanged until the next call that changes
 * the same stream (a transcription pass on it, starting it or freeing it) or until the
 * transcriber is freed. Copy what you need; never free any of it. */
#ifndef LARKSPUR_C_API_H
#define LARKSPUR_C_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One speaker turn clipped to a line (40 bytes). */
typedef struct transcript_span_t {
  float start_time;       /* seconds from the start of the stream */
  float duration;         /* seconds */
  uint64_t speaker_id;    /* the diarizer's speaker identifier */
  uint32_t speaker_index; /* the diarizer's speaker number */
  /* Byte offsets into the line's text: where the first word overlapping the span starts
   * and just past the last one; both 0 when no word overlaps. */
  uint64_t start_char;
  uint64_t end_char;
} transcript_span_t;

/* One timed word (24 bytes). */
typedef struct transcript_word_t {
  const char* text; /* NUL-terminated UTF-8 */
  float start;      /* seconds from the start of the stream */
  float end;
  float confidence;
} transcript_word_t;

/* One transcript line (88 bytes). A pointer is null, with its count 0, when the line has
 * no text, audio, spans or words; a null text reads as the empty text. Flags are 0 or 1. */
typedef struct transcript_line_t {
  const char* text;            /* NUL-terminated UTF-8, or null */
  const float* audio_data;     /* mono 16000 Hz samples, or null */
  uint64_t audio_data_count;
  float start_time;            /* seconds from the start of the stream */
  float duration;              /* seconds */
  uint64_t id;                 /* unique within its transcriber */
  uint8_t is_complete;         /* finished; will not change again */
  uint8_t is_updated;          /* changed in the pass that produced this transcript */
  uint8_t is_new;              /* appeared in that pass */
  uint8_t has_text_changed;    /* text differs from the previous pass */
  uint8_t has_speaker_changed; /* speaker spans changed in that pass */
  const transcript_span_t* speaker_spans;
  uint64_t speaker_span_count;
  uint32_t last_transcription_latency_ms;
  const transcript_word_t* words;
  uint64_t word_count;
} transcript_line_t;

/* A stream's lines in transcript order (16 bytes); `lines` is not read when
 * `line_count` is 0. */
typedef struct transcript_t {
  const transcript_line_t* lines;
  uint64_t line_count;
} transcript_t;

#ifdef __cplusplus
}
#endif

#endif /* LARKSPUR_C_API_H */
