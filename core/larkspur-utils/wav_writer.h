// The WAV writer behind the debugging dump of a stream's input audio.
#pragma once

#include <cstdint>

namespace larkspur {

// Converts one float sample to 16-bit PCM: limited to [-1, 1], scaled by 32768, truncated,
// limited to the int16 range. NaN gives -32768.
int16_t float_to_pcm16(float sample);

// Writes a 16-bit mono PCM WAV file; false when the file cannot be opened or the sample
// count does not fit the header's 32-bit sizes.
bool save_wav_data(const char* path, const float* samples, uint64_t count, uint32_t sample_rate);

}  // namespace larkspur
