// The WAV writer behind the debugging dump of a stream's input audio.
#pragma once

#include <cstdint>
#include <cstdio>

namespace larkspur {

// Converts one float sample to 16-bit PCM: limited to [-1, 1], scaled by 32768, truncated,
// limited to the int16 range. NaN gives -32768.
int16_t float_to_pcm16(float sample);

// Writes a 16-bit mono PCM WAV file; false when the file cannot be opened or the sample
// count does not fit the header's 32-bit sizes.
bool save_wav_data(const char* path, const float* samples, uint64_t count, uint32_t sample_rate);

// A 16-bit mono PCM WAV file written in pieces: each append writes only the new samples at
// the end and then sets the header's sizes and rate, so the file is a complete WAV holding
// every sample appended so far after every call, and nothing is ever written twice.
class WavFileAppender {
 public:
  WavFileAppender() = default;
  ~WavFileAppender();
  WavFileAppender(const WavFileAppender&) = delete;
  WavFileAppender& operator=(const WavFileAppender&) = delete;

  // Appends `count` samples to the file at `path`. The first append creates the file
  // afresh; after close() the next append carries on at its end. False when the file cannot
  // be opened or written (nothing counts as written then, so the caller may try again), or
  // when the samples would take the data past what the header's 32-bit sizes can hold (the
  // samples that still fit are written).
  bool append(const char* path, const float* samples, uint64_t count, uint32_t sample_rate);
  // Closes the file; the header already holds its final sizes.
  void close();
  uint64_t samples_written() const { return written_; }

 private:
  std::FILE* file_ = nullptr;
  uint64_t written_ = 0;
};

}  // namespace larkspur
