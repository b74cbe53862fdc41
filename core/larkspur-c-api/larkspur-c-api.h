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

/* ---- Flat functions ---- */

/* Every flat function is exported from the library and returns, never throws: a failure
 * inside becomes its result code. */
#define LARKSPUR_API __attribute__((visibility("default")))
#ifdef __cplusplus
#define LARKSPUR_NOEXCEPT noexcept
#else
#define LARKSPUR_NOEXCEPT
#endif

/* Result codes. A function that takes a transcriber handle returns
 * LARKSPUR_ERROR_INVALID_HANDLE for a handle that is negative or not loaded, and
 * LARKSPUR_ERROR_INVALID_ARGUMENT for a null buffer with a non-zero length, a sample rate
 * outside 1 to 1,000,000 Hz or samples that are not finite numbers. */
#define LARKSPUR_SUCCESS 0
#define LARKSPUR_ERROR_UNKNOWN (-1)
#define LARKSPUR_ERROR_INVALID_HANDLE (-2)
#define LARKSPUR_ERROR_INVALID_ARGUMENT (-3)

/* Transcribe flags. */
#define LARKSPUR_TRANSCRIBE_FLAG_FORCE_UPDATE 1u
#define LARKSPUR_TRANSCRIBE_FLAG_SPELLING_MODE 2u

/* One option pair for the loader; names compare case-insensitively. */
typedef struct larkspur_option_t {
  const char* name;
  const char* value;
} larkspur_option_t;

/* The version of this interface: 30000. */
LARKSPUR_API int32_t larkspur_get_version(void) LARKSPUR_NOEXCEPT;
/* A static text for a result code; never freed by the caller. */
LARKSPUR_API const char* larkspur_error_to_string(int32_t code) LARKSPUR_NOEXCEPT;
/* Releases a buffer that the core allocated for the caller (such as a manifest). */
LARKSPUR_API void larkspur_free_buffer(void* buffer) LARKSPUR_NOEXCEPT;

/* Loads the model set in `path` and returns a transcriber handle (0 or more); -3 when
 * `options` is null with a non-zero count, an option's name or value is null or there are
 * more than 65536 options; -1 when loading fails. */
LARKSPUR_API int32_t larkspur_load_transcriber_from_files(
    const char* path, uint32_t model_arch, const larkspur_option_t* options, uint64_t options_count,
    int32_t larkspur_version) LARKSPUR_NOEXCEPT;
LARKSPUR_API void larkspur_free_transcriber(int32_t transcriber_handle) LARKSPUR_NOEXCEPT;

LARKSPUR_API int32_t larkspur_transcribe_without_streaming(
    int32_t transcriber_handle, const float* audio_data, uint64_t audio_length, int32_t sample_rate,
    uint32_t flags, transcript_t** out_transcript) LARKSPUR_NOEXCEPT;
/* Returns a stream handle (1 or more), -1 or -2. */
LARKSPUR_API int32_t larkspur_create_stream(int32_t transcriber_handle,
                                            uint32_t flags) LARKSPUR_NOEXCEPT;
LARKSPUR_API int32_t larkspur_free_stream(int32_t transcriber_handle,
                                          int32_t stream_handle) LARKSPUR_NOEXCEPT;
LARKSPUR_API int32_t larkspur_start_stream(int32_t transcriber_handle,
                                           int32_t stream_handle) LARKSPUR_NOEXCEPT;
/* Stopping takes two calls: this one, then one more larkspur_transcribe_stream. */
LARKSPUR_API int32_t larkspur_stop_stream(int32_t transcriber_handle,
                                          int32_t stream_handle) LARKSPUR_NOEXCEPT;
LARKSPUR_API int32_t larkspur_transcriber_set_keyterms(
    int32_t transcriber_handle, const char* keyterms) LARKSPUR_NOEXCEPT;
LARKSPUR_API int32_t larkspur_transcriber_set_context(
    int32_t transcriber_handle, const char* context, int32_t max_terms) LARKSPUR_NOEXCEPT;
LARKSPUR_API int32_t larkspur_transcribe_add_audio_to_stream(
    int32_t transcriber_handle, int32_t stream_handle, const float* new_audio_data,
    uint64_t audio_length, int32_t sample_rate, uint32_t flags) LARKSPUR_NOEXCEPT;
/* One transcription pass. The transcript stays valid until the next call that changes the
 * same stream (a pass, start or free) or until the transcriber is freed. */
LARKSPUR_API int32_t larkspur_transcribe_stream(int32_t transcriber_handle, int32_t stream_handle,
                                                uint32_t flags,
                                                transcript_t** out_transcript) LARKSPUR_NOEXCEPT;

/* Model catalogue: a JSON manifest allocated for the caller (release it with
 * larkspur_free_buffer). 0; -3 when `out_json` is null, an option is unusable or the
 * request names nothing in the catalogue; -1 on any other failure. */
LARKSPUR_API int32_t larkspur_get_stt_dependencies(
    const char* language, const larkspur_option_t* options, uint64_t options_count,
    char** out_json) LARKSPUR_NOEXCEPT;
LARKSPUR_API int32_t larkspur_get_embedding_dependencies(
    const char* model_name, const larkspur_option_t* options, uint64_t options_count,
    char** out_json) LARKSPUR_NOEXCEPT;
LARKSPUR_API int32_t larkspur_get_diarization_dependencies(char** out_json) LARKSPUR_NOEXCEPT;

/* ---- Sentence embeddings ---- */

/* Creates a sentence-embedding model from the folder `model_path` (the variant's model file
 * and "tokenizer.bin") and returns its handle (0 or more). `model_arch` 0 is the only
 * architecture; a null `model_variant` is "q4" ("q8" is the other). -3 for a null path,
 * another architecture or a variant that is not offered; -1 when loading fails. */
LARKSPUR_API int32_t larkspur_create_embedding_model(const char* model_path, uint32_t model_arch,
                                                     const char* model_variant) LARKSPUR_NOEXCEPT;
/* Frees the model; an unknown handle is ignored. */
LARKSPUR_API void larkspur_free_embedding_model(int32_t handle) LARKSPUR_NOEXCEPT;
/* The vector of a UTF-8 sentence (text past the model's longest input is left out), in
 * memory from the C allocator that the caller releases with larkspur_free_embedding.
 * `model_name` may be null. 0; -3 for a null sentence or out pointer, or a sentence
 * without tokens; -2 for an unknown handle; -1 when the model fails. */
LARKSPUR_API int32_t larkspur_calculate_embedding(int32_t handle, const char* sentence,
                                                  float** out_embedding,
                                                  uint64_t* out_embedding_size,
                                                  const char* model_name) LARKSPUR_NOEXCEPT;
LARKSPUR_API void larkspur_free_embedding(float* embedding) LARKSPUR_NOEXCEPT;
/* Writes the cosine similarity of two vectors of `embedding_size` values (0 when a norm is
 * 0). 0; -3 for a size of 0, a null pointer or values that are not finite; -2 for an
 * unknown handle. */
LARKSPUR_API int32_t larkspur_calculate_embedding_distance(int32_t handle, const float* embedding_a,
                                                           const float* embedding_b,
                                                           uint64_t embedding_size,
                                                           float* out_similarity) LARKSPUR_NOEXCEPT;

/* ---- Speech synthesis ----
 *
 * A synthesizer is made from a synthesis set: the files of the folder named by the option
 * "g2p_root", or files handed over in memory by name, which take the place of the folder's
 * files of the same name. Text becomes utterances (sentences), utterances become phonemes
 * through the language's grapheme-to-phoneme model, and phonemes become audio in runs of
 * a bounded length. Result codes beyond the common ones: */
#define LARKSPUR_ERROR_BUSY (-4)             /* a streaming reply is in flight */
#define LARKSPUR_TTS_NOT_READY 1             /* no complete sentence is buffered yet */
#define LARKSPUR_TTS_END_OF_STREAM 2         /* the input ended and everything was delivered */
#define LARKSPUR_TTS_CANCELLED 3             /* the reply was cancelled (reported once) */

/* One piece of streamed speech. It belongs to the core and stays valid until the next
 * chunk request for the same synthesizer or until the synthesizer is freed. */
typedef struct larkspur_tts_chunk_t {
  const float* samples;  /* mono samples, or null when the chunk has none */
  uint64_t sample_count;
  int32_t sample_rate;
  const char* text;      /* the utterance's text on its first chunk, else "" */
  uint64_t utterance_id; /* 1 for the first utterance of a reply, counting up */
  uint8_t is_final;      /* 1 on the utterance's last chunk */
} larkspur_tts_chunk_t;

/* The result of larkspur_extract_speech_clip. Release `audio_data` and `transcript` with
 * larkspur_free_buffer. */
typedef struct speech_clip_t {
  float* audio_data;      /* the clip, mono 16000 Hz; null when none was found */
  uint64_t audio_data_count;
  float start_seconds;    /* where the clip, or the best window, starts */
  float speech_seconds;   /* seconds of speech in the best window */
  int32_t found;          /* 0 or 1 */
  char* transcript;       /* always null here */
} speech_clip_t;

/* Make a synthesizer and return its handle (0 or more). Options: "g2p_root" (the set's
 * folder), "voice" (a voice id; the clone voice "zipvoice" needs the in-memory file
 * "zipvoice/clone_audio" of 32-bit float samples), "zipvoice_clone_sample_rate",
 * "zipvoice_clone_transcript", "log_api_calls". `files` are paths that replace the set's
 * files with the same file name. -3 for unusable arguments or clone audio, -1 with the
 * reason on standard error when the set cannot be loaded. */
LARKSPUR_API int32_t larkspur_create_tts_synthesizer_from_files(
    const char* language, const char* const* files, uint64_t files_count, const larkspur_option_t* options,
    uint64_t options_count, int32_t larkspur_version) LARKSPUR_NOEXCEPT;
LARKSPUR_API int32_t larkspur_create_tts_synthesizer_from_memory(
    const char* language, const char* const* file_names, uint64_t files_count, const uint8_t* const* file_data,
    const uint64_t* file_sizes, const larkspur_option_t* options, uint64_t options_count,
    int32_t larkspur_version) LARKSPUR_NOEXCEPT;
LARKSPUR_API void larkspur_free_tts_synthesizer(int32_t tts_handle) LARKSPUR_NOEXCEPT;

/* One-shot synthesis into a buffer allocated for the caller (release it with
 * larkspur_free_buffer): 0; -2; -3 for text that is not UTF-8, too long or, for phonemes,
 * holds a symbol the set does not know; -4 while a streaming reply is in flight; -1. */
LARKSPUR_API int32_t larkspur_text_to_speech(int32_t tts_handle, const char* text, const larkspur_option_t* options,
                                             uint64_t options_count, float** out_samples, uint64_t* out_count,
                                             int32_t* out_sample_rate) LARKSPUR_NOEXCEPT;
LARKSPUR_API int32_t larkspur_phonemes_to_speech(int32_t tts_handle, const char* phonemes,
                                                 const larkspur_option_t* options, uint64_t options_count,
                                                 float** out_samples, uint64_t* out_count,
                                                 int32_t* out_sample_rate) LARKSPUR_NOEXCEPT;
/* The utterances of `text` as a JSON array of strings (release with larkspur_free_buffer). */
LARKSPUR_API int32_t larkspur_tts_split_utterances(const char* language, const char* text,
                                                   const larkspur_option_t* options, uint64_t options_count,
                                                   char** out_json) LARKSPUR_NOEXCEPT;

/* The streaming reply: text pushed piece by piece, audio asked for chunk by chunk. */
/* Pushing is refused (-3) once larkspur_tts_end_input was called, until the reply has ended. */
LARKSPUR_API int32_t larkspur_tts_push_text(int32_t tts_handle, const char* text) LARKSPUR_NOEXCEPT;
LARKSPUR_API int32_t larkspur_tts_flush(int32_t tts_handle) LARKSPUR_NOEXCEPT;
LARKSPUR_API int32_t larkspur_tts_end_input(int32_t tts_handle) LARKSPUR_NOEXCEPT;
LARKSPUR_API int32_t larkspur_tts_cancel(int32_t tts_handle) LARKSPUR_NOEXCEPT;
/* 1 while a reply is in progress, 0 when none is, -2, -1. */
LARKSPUR_API int32_t larkspur_tts_is_streaming(int32_t tts_handle) LARKSPUR_NOEXCEPT;
/* 0 with the next chunk, or LARKSPUR_TTS_NOT_READY, _END_OF_STREAM, _CANCELLED (the chunk
 * pointer null); -3 for a null out pointer or flags other than 0; -2; -1. */
LARKSPUR_API int32_t larkspur_tts_next_chunk(int32_t tts_handle, uint32_t flags,
                                             const larkspur_tts_chunk_t** out_chunk) LARKSPUR_NOEXCEPT;

/* Synthesis catalogue, for the caller (release with larkspur_free_buffer): the voices of
 * the given languages (comma-separated; empty for all) as {"<language>": ["<voice>", ...]};
 * a language's download manifest (the set, then its grapheme-to-phoneme group); and the
 * grapheme-to-phoneme files of a language as a comma-separated path list. */
LARKSPUR_API int32_t larkspur_get_tts_voices(const char* languages, const larkspur_option_t* options,
                                             uint64_t options_count, char** out_json) LARKSPUR_NOEXCEPT;
LARKSPUR_API int32_t larkspur_get_tts_dependencies(const char* languages, const larkspur_option_t* options,
                                                   uint64_t options_count, char** out_json) LARKSPUR_NOEXCEPT;
LARKSPUR_API int32_t larkspur_get_g2p_dependencies(const char* language, const larkspur_option_t* options,
                                                   uint64_t options_count, char** out_paths) LARKSPUR_NOEXCEPT;

/* Picks the window of recorded audio that holds the most speech and cuts it as a 16 kHz
 * clip for cloning (options "clip_duration_seconds", "minimum_speech_seconds",
 * "vad_threshold", "tail_pad_seconds", "log_api_calls"). `tts_handle` must name a live
 * synthesizer. 0; -2; -3 for unusable arguments; -1. */
LARKSPUR_API int32_t larkspur_extract_speech_clip(const float* audio_data, uint64_t audio_length, int32_t sample_rate,
                                                  int32_t tts_handle, const larkspur_option_t* options,
                                                  uint64_t options_count, speech_clip_t* out) LARKSPUR_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* LARKSPUR_C_API_H */
