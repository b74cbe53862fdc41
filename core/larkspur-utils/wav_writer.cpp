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

namespace {

// The 44-byte header of a file holding `count` samples.
std::vector<uint8_t> wav_header(uint64_t count, uint32_t sample_rate) {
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
  return header;
}

// Writes the samples as 16-bit PCM at the file's current position; false on a write error.
bool write_samples(std::FILE* file, const float* samples, uint64_t count) {
  constexpr size_t kBlock = 4096;
  std::vector<uint8_t> block;
  block.reserve(kBlock * 2);
  for (uint64_t i = 0; i < count; i += kBlock) {
    block.clear();
    const uint64_t n = count - i < kBlock ? count - i : kBlock;
    for (uint64_t k = 0; k < n; ++k) put_u16(block, static_cast<uint16_t>(float_to_pcm16(samples[i + k])));
    if (std::fwrite(block.data(), 1, block.size(), file) != block.size()) return false;
  }
  return true;
}

}  // namespace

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
  const std::vector<uint8_t> header = wav_header(count, sample_rate);
  std::fwrite(header.data(), 1, header.size(), file);
  write_samples(file, samples, count);
  std::fclose(file);
  return true;
}

WavFileAppender::~WavFileAppender() { close(); }

void WavFileAppender::close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

bool WavFileAppender::append(const char* path, const float* samples, uint64_t count, uint32_t sample_rate) {
  if (file_ == nullptr) {
    // A new file starts with its header; a closed one is carried on at its end.
    file_ = path ? std::fopen(path, written_ == 0 ? "wb" : "r+b") : nullptr;
    if (file_ == nullptr) {
      std::perror("Failed to open WAV file");
      return false;
    }
  }
  bool fits = true;
  if (count > kMaxWavSamples - written_) {
    LARKSPUR_LOG("WAV dump of %llu samples does not fit a WAV header",
                 static_cast<unsigned long long>(written_ + count));
    count = kMaxWavSamples - written_;
    fits = false;
  }
  const std::vector<uint8_t> header = wav_header(written_ + count, sample_rate);
  const bool ok = std::fseek(file_, static_cast<long>(44 + 2 * written_), SEEK_SET) == 0 &&
                  write_samples(file_, samples, count) && std::fseek(file_, 0, SEEK_SET) == 0 &&
                  std::fwrite(header.data(), 1, header.size(), file_) == header.size() && std::fflush(file_) == 0;
  if (!ok) {
    close();
    return false;
  }
  written_ += count;
  return fits;
}

}  // namespace larkspur
