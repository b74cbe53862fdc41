/*
 * Checks a C caller's arguments, reads its text options, runs the extraction and fills the
 * caller's record. The checks go from cheap to costly: pointers and counts, then total length,
 * then a scan of each sample, then the handle. Options are applied in order to a local
 * SpeechClipOptions, and the first bad one ends the call. Failures come back as codes, with the
 * record left zeroed once it has been cleared.
 */
#include "speaker-diarizer/speech_clip_c_api.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "larkspur-c-api/c_boundary.h"
#include "larkspur-utils/diagnostics.h"
#include "larkspur-utils/string_utils.h"
#include "larkspur-utils/value_parsers.h"
#include "speaker-diarizer/speech_clip.h"

namespace larkspur {

int32_t extract_speech_clip_flat(const float* audio_data, uint64_t audio_length, int32_t sample_rate,
                                 int32_t tts_handle, const larkspur_option_t* options,
                                 uint64_t options_count, speech_clip_t* out,
                                 const std::function<bool(int32_t)>& synthesizer_known) {
  if (out == nullptr) return LARKSPUR_ERROR_INVALID_ARGUMENT;
  // Cleared before the other checks, so a failed call leaves a null audio pointer and a zero
  // count.
  std::memset(out, 0, sizeof *out);
  if (sample_rate <= 0 || audio_length == 0 || audio_data == nullptr ||
      (options_count > 0 && options == nullptr))
    return LARKSPUR_ERROR_INVALID_ARGUMENT;
  // Numbers from the caller are checked before anything is sized from them.
  if (!speech_clip_input_in_range(audio_length, sample_rate)) return LARKSPUR_ERROR_INVALID_ARGUMENT;
  for (uint64_t i = 0; i < audio_length; ++i)
    if (!std::isfinite(audio_data[i])) return LARKSPUR_ERROR_INVALID_ARGUMENT;
  // A negative handle is refused without asking synthesizer_known.
  if (tts_handle < 0 || !synthesizer_known(tts_handle)) {
    LARKSPUR_LOG("Larkspur text to speech synthesizer handle is invalid: handle %d", tts_handle);
    return LARKSPUR_ERROR_INVALID_HANDLE;
  }

  SpeechClipOptions clip_options;
  for (uint64_t i = 0; i < options_count; ++i) {
    if (options[i].name == nullptr || options[i].value == nullptr) return LARKSPUR_ERROR_INVALID_ARGUMENT;
    const std::string name = to_lowercase(options[i].name);
    // Handled during option reading so that the setting already applies to the log line for this
    // same call.
    if (name == "log_api_calls") {
      try {
        set_api_call_logging(bool_from_string(options[i].value));
      } catch (const std::exception&) {
        return -1;
      }
      continue;
    }
    bool known = false;
    // known is not looked at afterwards: a name that nobody recognises is skipped with code 0.
    const int32_t code = apply_speech_clip_option(clip_options, name, options[i].value, known);
    if (code != 0) return code;
  }
  if (api_call_logging())
    LARKSPUR_LOG("larkspur_extract_speech_clip(audio_length=%llu, sample_rate=%d, tts_handle=%d, options_count=%llu)",
                 static_cast<unsigned long long>(audio_length), sample_rate, tts_handle,
                 static_cast<unsigned long long>(options_count));

  SpeechClip clip;
  try {
    clip = extract_speech_clip(audio_data, audio_length, sample_rate, clip_options);
  } catch (const std::exception& e) {
    LARKSPUR_LOG("larkspur_extract_speech_clip failed: %s", e.what());
    return -1;
  }
  // Filled in without a clip too, so the caller can see how much speech was measured.
  out->start_seconds = clip.start_seconds;
  out->speech_seconds = clip.speech_seconds;
  out->found = clip.found ? 1 : 0;
  if (clip.found && !clip.audio.empty()) {
    // The record needs its own copy because clip is destroyed on return; the caller releases it
    // with larkspur_free_buffer.
    out->audio_data = c_copy(clip.audio);
    out->audio_data_count = clip.audio.size();
  }
  return 0;
}

}  // namespace larkspur
