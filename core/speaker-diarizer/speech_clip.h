// Picks, from recorded audio, the fixed-length window that holds the most detected
// speech, and cuts it as a 16 kHz clip when it holds enough (the voice sample of a
// cloning speech synthesizer). Pure computation: no state between calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace larkspur {

struct SpeechClipOptions {
  float clip_duration_seconds = 4.0f;   // 0 or less: no clip
  float minimum_speech_seconds = 2.0f;  // speech the chosen window must hold
  float vad_threshold = 0.5f;
  float tail_pad_seconds = 0.0f;        // audio kept after the clip's end when > 0
};

struct SpeechClip {
  std::vector<float> audio;     // 16 kHz mono; empty unless found
  float start_seconds = 0.0f;   // clip start, or the best window's start
  float speech_seconds = 0.0f;  // speech inside the best window
  bool found = false;
};

// A detected speech stretch, in seconds.
struct SpeechSpan {
  float start = 0.0f;
  float end = 0.0f;
};

// The window scan: windows of `clip_seconds` every 0.1 s over `audio_seconds`;
// the earliest window holding strictly the most speech wins. Sets the best start
// and its speech (both 0 when no window holds speech).
void best_speech_window(const std::vector<SpeechSpan>& speech, float audio_seconds,
                        float clip_seconds, float& best_start, float& best_speech);

SpeechClip extract_speech_clip(const float* audio, uint64_t count, int32_t sample_rate,
                               const SpeechClipOptions& options);

// Option values given as text at the flat interface. Returns 0, -1 when a value is
// not a decimal number, or -3 when a number is out of range (not finite, a clip,
// minimum or pad longer than an hour, a threshold outside [0, 1]).
int32_t apply_speech_clip_option(SpeechClipOptions& options, const std::string& lowercase_name,
                                 const char* value, bool& known);

// Audio the flat entry point accepts: a positive rate and at most an hour once
// brought to 16 kHz.
bool speech_clip_input_in_range(uint64_t count, int32_t sample_rate);

}  // namespace larkspur
