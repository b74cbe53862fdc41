// libFuzzer target of the WAV reader: any bytes give audio or a WAVError, never a crash or
// an out-of-bounds read.
#include <cstddef>
#include <cstdint>

#include "larkspur/voice/wav_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const larkspur::voice::WAVData wav = larkspur::voice::readWAV({data, size});
    volatile float sink = 0;
    for (float s : wav.audioData) sink = sink + s;
  } catch (const larkspur::voice::WAVError&) {
  }
  return 0;
}
