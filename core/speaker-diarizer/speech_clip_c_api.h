/* The work of the flat speech-clip entry point (its record, speech_clip_t, is in the
 * public header), before the speech-synthesizer handle lookup that the entry point adds. */
#pragma once

#include <stdint.h>

#include "larkspur-c-api/larkspur-c-api.h"

#ifdef __cplusplus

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
