/* The flat interface used from C alone: load the synthetic model set, stream audio at
 * 16 kHz and 48 kHz, run passes on the interval and forced, stop in two calls, read the
 * lines with their flags, words and speaker spans, and free everything. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "larkspur-c-api.h"

static int failures = 0;

#define CHECK(condition)                                                   \
  do {                                                                     \
    if (!(condition)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                          \
    }                                                                      \
  } while (0)

/* A steady tone near 478 Hz: one voice to the synthetic diarization models. */
static void fill_tone(float* audio, size_t count, int sample_rate) {
  size_t i;
  for (i = 0; i < count; ++i) audio[i] = 0.5f * (float)sin(2.0 * 3.14159265358979 * 478.0 * (double)i / sample_rate);
}

static void check_line_records(const transcript_t* transcript) {
  uint64_t i, k;
  for (i = 0; i < transcript->line_count; ++i) {
    const transcript_line_t* line = &transcript->lines[i];
    CHECK(line->is_complete <= 1 && line->is_updated <= 1 && line->is_new <= 1);
    CHECK(line->duration >= 0.0f);
    CHECK((line->audio_data == NULL) == (line->audio_data_count == 0));
    CHECK((line->words == NULL) == (line->word_count == 0));
    CHECK((line->speaker_spans == NULL) == (line->speaker_span_count == 0));
    for (k = 0; k < line->word_count; ++k) {
      CHECK(line->words[k].text != NULL);
      CHECK(line->words[k].end >= line->words[k].start);
    }
    for (k = 0; k < line->speaker_span_count; ++k) {
      const transcript_span_t* span = &line->speaker_spans[k];
      CHECK(span->end_char >= span->start_char);
      CHECK(line->text == NULL || span->end_char <= strlen(line->text));
    }
  }
}

int main(void) {
  const char* models = QUILLET_TEST_MODELS_DIR "/streaming";
  const char* diarization = QUILLET_TEST_MODELS_DIR "/diarization";
  larkspur_option_t options[] = {
      {"vad_threshold", "0"},
      {"word_timestamps", "true"},
      {"decode_incomplete_lines", "false"},
      {"identify_speakers", "true"},
      {"diarization_model_dir", diarization},
  };
  int32_t handle, stream;
  transcript_t* transcript = NULL;
  transcript_t* again = NULL;
  float* audio16 = malloc(sizeof(float) * 16000);
  float* audio48 = malloc(sizeof(float) * 48000);
  uint64_t first_id;
  int i;

  CHECK(larkspur_get_version() == 30000);
  /* The library always carries the diarizer: loading with speakers must succeed. */
  handle = larkspur_load_transcriber_from_files(models, 2, options, 5, larkspur_get_version());
  if (handle < 0) {
    fprintf(stderr, "FAILED: loading with identify_speakers returned %d\n", handle);
    return 1;
  }
  CHECK(handle == 0); /* the first transcriber of the process; a failed load uses no handle */
  stream = larkspur_create_stream(handle, 0);
  CHECK(stream >= 1);
  CHECK(larkspur_transcribe_add_audio_to_stream(handle, stream, audio16, 1, 16000, 0) == -1);
  CHECK(larkspur_start_stream(handle, stream) == 0);

  /* 0.25 s at 16 kHz: below the 0.5 s interval, so the pass is idle. */
  fill_tone(audio16, 16000, 16000);
  CHECK(larkspur_transcribe_add_audio_to_stream(handle, stream, audio16, 4000, 16000, 0) == 0);
  CHECK(larkspur_transcribe_stream(handle, stream, 0, &transcript) == 0);
  CHECK(transcript != NULL && transcript->line_count == 0);

  /* The force flag transcribes it. */
  CHECK(larkspur_transcribe_stream(handle, stream, LARKSPUR_TRANSCRIBE_FLAG_FORCE_UPDATE, &transcript) == 0);
  CHECK(transcript->line_count == 1);
  CHECK(transcript->lines[0].is_new && transcript->lines[0].is_updated && !transcript->lines[0].is_complete);
  CHECK(transcript->lines[0].text != NULL && transcript->lines[0].text[0] == '\0');
  first_id = transcript->lines[0].id;

  /* One second at 48 kHz passes the interval on its own; twelve of them give the
   * diarizer enough to find its speaker. */
  fill_tone(audio48, 48000, 48000);
  for (i = 0; i < 12; ++i) {
    CHECK(larkspur_transcribe_add_audio_to_stream(handle, stream, audio48, 48000, 48000, 7) == 0);
    CHECK(larkspur_transcribe_stream(handle, stream, 0, &again) == 0);
  }
  CHECK(again == transcript);
  CHECK(transcript->line_count == 1 && transcript->lines[0].id == first_id);
  CHECK(transcript->lines[0].is_updated && !transcript->lines[0].is_new);
  CHECK(transcript->lines[0].audio_data_count > 16000);

  /* Stopping takes two calls; the second completes the line and decodes it. */
  CHECK(larkspur_stop_stream(handle, stream) == 0);
  CHECK(larkspur_transcribe_stream(handle, stream, 0, &transcript) == 0);
  CHECK(transcript->line_count == 1);
  CHECK(transcript->lines[0].is_complete && transcript->lines[0].is_updated);
  check_line_records(transcript);
  CHECK(transcript->lines[0].speaker_span_count >= 1);
  if (transcript->line_count == 1) {
    printf("line: '%s', %llu words, %llu speaker spans\n", transcript->lines[0].text,
           (unsigned long long)transcript->lines[0].word_count,
           (unsigned long long)transcript->lines[0].speaker_span_count);
  }
  CHECK(larkspur_transcribe_stream(handle, stream, 0, &transcript) == 0);
  CHECK(transcript->lines[0].is_complete && !transcript->lines[0].is_updated);

  CHECK(larkspur_free_stream(handle, stream) == 0);
  CHECK(larkspur_start_stream(handle, stream) == -1);
  larkspur_free_transcriber(handle);
  CHECK(larkspur_create_stream(handle, 0) == -2);
  free(audio16);
  free(audio48);
  if (failures == 0) printf("all checks passed\n");
  return failures == 0 ? 0 : 1;
}
