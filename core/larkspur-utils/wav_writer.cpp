#include "larkspur-utils/wav_writer.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "larkspur-utils/diagnostics.h"

namespace larkspur {
namespace {

void put_u16(std::vector<uint8_t>& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value & 0xff));
  out.push_back(static_cast<uint8_t>((value >> 8) & 0xff));
}

void put_u32(std::vector<uint8_t>& out, uint32_t value) {
  put_u16(out, value & 0xffff);
  put_u16(out, value >> 16);
}

void put_tag(std::vector<uint8_t>& out, const char* tag) { out.insert(out.end(), tag, tag + 4); }

// Largest sample count whose RIFF chunk size (36 + 2 * count) fits 32 bits.
constexpr uint64_t kMaxWavSamples = (0xffffffffull - 36) / 2;

}  // namespace

int16_t float_to_pcm16(float sample) {
  // A float-to-integer conversion of NaN or of a value outside the target range is
  // undefined behaviour, so both ends are limited before the conversion.
  if (std::isnan(sample)) return -32768;
  const float limited = sample < -1.0f ? -1.0f : (sample > 1.0f ? 1.0f : sample);
  const int32_t scaled = static_cast<int32_t>(limited * 32768.0f);
  if (scaled > 32767) return 32767;
  if (scaled < -32768) return -32768;
  return static_cast<int16_t>(scaled);
}

bool save_wav_data(const char* path, const float* samples, uint64_t count, uint32_t sample_rate) {
  if (count > kMaxWavSamples) {
    LARKSPUR_LOG("WAV dump of %llu samples does not fit a WAV header", static_cast<unsigned long long>(count));
    return false;
  }
  std::FILE* file = path ? std::fopen(path, "wb") : nullptr;
  if (file == nullptr) {
    std::perror("Failed to open WAV file");
    return false;
  }
  const uint32_t data_bytes = static_cast<uint32_t>(count * 2);
  std::vector<uint8_t> header;
  header.reserve(44);
  put_tag(header, "RIFF");
  put_u32(header, 36 + data_bytes);
  put_tag(header, "WAVE");
  put_tag(header, "fmt ");
  put_u32(header, 16);
  put_u16(header, 1);
  put_u16(header, 1);
  put_u32(header, sample_rate);
  put_u32(header, sample_rate * 2);
  put_u16(header, 2);
  put_u16(header, 16);
  put_tag(header, "data");
  put_u32(header, data_bytes);
  std::fwrite(header.data(), 1, header.size(), file);

  constexpr size_t kBlock = 4096;
  std::vector<uint8_t> block;
  block.reserve(kBlock * 2);
  for (uint64_t i = 0; i < count; i += kBlock) {
    block.clear();
    const uint64_t n = count - i < kBlock ? count - i : kBlock;
    for (uint64_t k = 0; k < n; ++k) put_u16(block, static_cast<uint16_t>(float_to_pcm16(samples[i + k])));
    std::fwrite(block.data(), 1, block.size(), file);
  }
  std::fclose(file);
  return true;
}

}  // namespace larkspur
