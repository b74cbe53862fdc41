/* The result record of the flat speech-clip entry point, and the entry point's work
 * for the C interface, which adds the speech-synthesizer handle lookup. */
#pragma once

#include <stdint.h>

#include "larkspur-c-api/larkspur-c-api.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct speech_clip_t {
  float* audio_data;          /* released with larkspur_free_buffer; null when no clip */
  uint64_t audio_data_count;
  float start_seconds;
  float speech_seconds;
  int32_t found;              /* 0 or 1 */
  char* transcript;           /* always null here */
} speech_clip_t;

#ifdef __cplusplus
}

#include <functional>

namespace larkspur {

// larkspur_extract_speech_clip without the registry: `synthesizer_known` is asked
// (under the synthesizer registry's lock, by the caller's function) whether the
// handle names a synthesizer. Returns 0, -1 (a value that is not a number, a failed
// extraction or allocation), -2 (unknown handle) or -3 (a bad argument, including
// numbers out of range: see apply_speech_clip_option and speech_clip_input_in_range,
// and samples that are not finite).
int32_t extract_speech_clip_flat(const float* audio_data, uint64_t audio_length, int32_t sample_rate,
                                 int32_t tts_handle, const larkspur_option_t* options,
                                 uint64_t options_count, speech_clip_t* out,
                                 const std::function<bool(int32_t)>& synthesizer_known);

}  // namespace larkspur
#endif
