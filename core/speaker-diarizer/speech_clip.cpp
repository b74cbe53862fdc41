/*
 * Finds where a recording holds the most detected speech and cuts that stretch out at 16 kHz.
 * extract_speech_clip resamples the input, runs the voice detector over the result, hands the
 * detected spans to best_speech_window and turns the winning start back into sample positions.
 * Each early exit returns a result whose found is still false. The two remaining functions serve
 * callers that pass text options and raw counts, and check both before an extraction.
 */
#include "speaker-diarizer/speech_clip.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "larkspur-utils/number_text.h"
#include "silero-vad/resample.h"
#include "silero-vad/voice_activity_detector.h"

namespace larkspur {
namespace {

constexpr int kRate = 16000;
constexpr float kMaxSeconds = 3600.0f;

}  // namespace

void best_speech_window(const std::vector<SpeechSpan>& speech, float audio_seconds,
                        float clip_seconds, float& best_start, float& best_speech) {
  best_start = 0.0f;
  best_speech = 0.0f;
  const float span = audio_seconds - clip_seconds;
  // The tiny addition keeps a last window that rounding would lose: 10 s of audio and a 4 s clip
  // give 60 steps, so 61 windows.
  const float steps_f = (span + 0.000001f) / 0.1f;
  // Written as negated comparisons so that NaN also returns here, before the cast to long.
  if (!(span >= 0.0f) || !(steps_f >= 0.0f)) return;
  const long steps = static_cast<long>(steps_f);
  for (long i = 0; i <= steps; ++i) {
    const float start = static_cast<float>(i) * 0.1f;
    const float end = start + clip_seconds;
    float held = 0.0f;
    for (const SpeechSpan& s : speech) held += std::max(0.0f, std::min(end, s.end) - std::max(start, s.start));
    // A tie keeps the earlier window because the comparison is strict.
    if (held > best_speech) {
      best_speech = held;
      best_start = start;
    }
  }
}

SpeechClip extract_speech_clip(const float* audio, uint64_t count, int32_t sample_rate,
                               const SpeechClipOptions& options) {
  SpeechClip result;
  if (audio == nullptr || count == 0 || sample_rate < 1 || !(options.clip_duration_seconds > 0.0f))
    return result;
  const std::vector<float> a = resample_audio(std::vector<float>(audio, audio + count),
                                              static_cast<float>(sample_rate), static_cast<float>(kRate));
  const int64_t n = static_cast<int64_t>(a.size());
  const int64_t length = std::llround(static_cast<double>(options.clip_duration_seconds) * kRate);
  // From here on n - length is not negative, which the clamp of first relies on.
  if (n < length) return result;

  VoiceActivityDetector detector(options.vad_threshold, 32, 512, 4096, 240000);
  detector.start();
  detector.process_audio(a.data(), a.size(), kRate);
  detector.stop();
  std::vector<SpeechSpan> speech;
  for (const VoiceActivitySegment& s : detector.segments)
    if (s.start_time < s.end_time) speech.push_back({s.start_time, s.end_time});
  if (speech.empty()) return result;

  float best_start = 0.0f, best_speech = 0.0f;
  best_speech_window(speech, static_cast<float>(n) / kRate, options.clip_duration_seconds, best_start,
                     best_speech);
  // Set before the minimum is tested, so a caller learns how much speech there was even without a
  // clip.
  result.start_seconds = best_start;
  result.speech_seconds = best_speech;
  if (best_speech < options.minimum_speech_seconds) return result;

  // Rounding may put the start slightly too late; the clamp keeps first + length within the audio.
  const int64_t first = std::min<int64_t>(std::llround(static_cast<double>(best_start) * kRate), n - length);
  int64_t end = first + length;
  if (options.tail_pad_seconds > 0.0f)
    end = std::min<int64_t>(n, end + std::llround(static_cast<double>(options.tail_pad_seconds) * kRate));
  result.audio.assign(a.begin() + first, a.begin() + end);
  // Reports the sample really cut, which the clamp may have moved.
  result.start_seconds = static_cast<float>(first) / kRate;
  result.found = true;
  return result;
}

int32_t apply_speech_clip_option(SpeechClipOptions& options, const std::string& name, const char* value,
                                 bool& known) {
  float* field = nullptr;
  if (name == "clip_duration_seconds") field = &options.clip_duration_seconds;
  if (name == "minimum_speech_seconds") field = &options.minimum_speech_seconds;
  if (name == "vad_threshold") field = &options.vad_threshold;
  if (name == "tail_pad_seconds") field = &options.tail_pad_seconds;
  // An unknown name is no error: known turns false, the options stay untouched and the result is
  // 0.
  known = field != nullptr;
  if (!known) return 0;
  if (value == nullptr) return -1;
  // '.' is the decimal point whatever the host program's locale says.
  const std::string_view text(value);
  const NumberPrefix<double> number = read_double_prefix(text);
  if (number.length == 0) return -1;
  // Blanks may follow the number, but "4s" is refused.
  if (text.find_first_not_of(" \t", number.length) != std::string_view::npos) return -1;
  // "nan" and "inf" are numbers, but not usable ones.
  const double parsed = number.value;
  if (!std::isfinite(parsed) || number.out_of_range) return -3;
  // Only the threshold has a lower bound of 0; a duration of -1 passes and means no clip.
  if (field == &options.vad_threshold) {
    if (parsed < 0.0 || parsed > 1.0) return -3;
  } else if (std::abs(parsed) > kMaxSeconds) {
    return -3;
  }
  *field = static_cast<float>(parsed);
  return 0;
}

bool speech_clip_input_in_range(uint64_t count, int32_t sample_rate) {
  if (sample_rate < 1) return false;
  const double seconds = static_cast<double>(count) / sample_rate;
  return seconds <= kMaxSeconds;
}

}  // namespace larkspur
