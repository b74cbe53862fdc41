/*
 * Turns PCM WAV data into mono float samples. readWAV checks the RIFF and WAVE marks and walks the
 * chunks in file order: fmt sets how samples are read, and the first data chunk is decoded with
 * the latest fmt and ends the walk, so fmt has to come first. loadWAVFile reads a regular file
 * into memory and passes its bytes on. Bad content and a missing path throw WAVError, other file
 * failures filesystem_error.
 */
#include "larkspur/voice/wav_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace larkspur::voice {
namespace {

// Built byte by byte, so neither the host's byte order nor the alignment of p matters.
uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
bool is(const uint8_t* p, const char* id) { return std::memcmp(p, id, 4) == 0; }

struct Format {
  uint32_t channels = 0;
  uint32_t sampleRate = 0;
  uint32_t bitsPerSample = 0;
};

// Divides by 2^15, 2^23 or 2^31, so the most negative value becomes -1 and a 16-bit 16384 becomes
// 0.5. Widths other than 16 and 24 are read as 32 bits, so the caller has to check them first.
float sampleAt(const uint8_t* p, uint32_t bits) {
  switch (bits) {
    case 16:
      return float(int16_t(le16(p))) * 3.0517578125e-05f;
    case 24: {
      int32_t v = int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16);
      // Extends the sign from bit 23: 0x800000 becomes -8388608.
      if (v & 0x800000) v -= 0x1000000;
      return float(v) * 1.1920928955078125e-07f;
    }
    default:
      return float(int32_t(le32(p))) * 4.656612873077393e-10f;
  }
}

[[noreturn]] void fail(const std::string& path, int error) {
  throw std::filesystem::filesystem_error("Cannot read the WAV file", path, std::error_code(error, std::generic_category()));
}

}  // namespace

const char* WAVError::what() const noexcept {
  switch (kind_) {
    case Kind::fileNotFound: return "WAV file not found";
    case Kind::unsupportedFormat: return "Unsupported WAV sample format";
    case Kind::unsupportedBitDepth: return "Unsupported WAV bit depth";
    case Kind::invalidRIFF: return "Not a RIFF file";
    case Kind::invalidWAVE: return "Not a WAVE file";
    case Kind::noFmtChunk: return "No usable fmt chunk";
    case Kind::noDataChunk: return "No complete data chunk";
  }
  return "WAV error";
}

WAVData readWAV(std::span<const uint8_t> bytes) {
  const uint64_t size = bytes.size();
  const uint8_t* b = bytes.data();
  // The size stated after the mark is not consulted; the length of the span bounds the walk.
  if (size < 4 || !is(b, "RIFF") || size < 8) throw WAVError::of(WAVError::Kind::invalidRIFF);
  if (size < 12 || !is(b + 8, "WAVE")) throw WAVError::of(WAVError::Kind::invalidWAVE);

  Format format;
  bool fmtSeen = false;
  uint64_t offset = 12;
  // A chunk is looked at only when at least one byte follows its 8-byte header.
  while (offset + 8 < size) {
    const uint8_t* header = b + offset;
    // Held in 64 bits so that adding a size near 4 GiB cannot wrap around and lead the walk
    // backwards.
    const uint64_t chunkSize = le32(header + 4);
    const uint64_t body = offset + 8;
    if (is(header, "fmt ")) {
      // The fields below lie in the first 16 bytes; anything after them is skipped.
      if (chunkSize < 16 || body + chunkSize > size) throw WAVError::of(WAVError::Kind::noFmtChunk);
      const uint32_t code = le16(b + body);
      Format f{le16(b + body + 2), le32(b + body + 4), le16(b + body + 14)};
      if (code != 1) throw WAVError::unsupportedFormat(code);
      if (f.bitsPerSample != 16 && f.bitsPerSample != 24 && f.bitsPerSample != 32)
        throw WAVError::unsupportedBitDepth(f.bitsPerSample);
      // Without channels no frame can be decoded.
      if (f.channels == 0) throw WAVError::of(WAVError::Kind::noFmtChunk);
      format = f;
      fmtSeen = true;
    } else if (is(header, "data")) {
      if (!fmtSeen) throw WAVError::of(WAVError::Kind::noFmtChunk);
      if (body + chunkSize > size) throw WAVError::of(WAVError::Kind::noDataChunk);
      const uint32_t bytesPerSample = format.bitsPerSample / 8;
      // Never zero: fmtSeen is set only after a format with a channel and at least 16 bits.
      const uint64_t frameSize = uint64_t(format.channels) * bytesPerSample;
      // Drops a partial frame: 10 bytes of 16-bit stereo are two frames.
      const uint64_t frames = chunkSize / frameSize;
      WAVData out;
      out.sampleRate = format.sampleRate;
      out.audioData.reserve(frames);
      const uint8_t* p = b + body;
      for (uint64_t f = 0; f < frames; ++f) {
        if (format.channels == 1) {
          out.audioData.push_back(sampleAt(p, format.bitsPerSample));
        } else {
          float sum = 0;
          for (uint32_t c = 0; c < format.channels; ++c) sum += sampleAt(p + c * bytesPerSample, format.bitsPerSample);
          out.audioData.push_back(sum / float(format.channels));
        }
        p += frameSize;
      }
      return out;
    }
    // RIFF pads a chunk of odd size with one byte.
    offset = body + chunkSize + (chunkSize & 1);
  }
  throw WAVError::of(fmtSeen ? WAVError::Kind::noDataChunk : WAVError::Kind::noFmtChunk);
}

WAVData loadWAVFile(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) throw WAVError::fileNotFound(path);
    fail(path, errno);
  }
  // Non-blocking, so that opening a FIFO never waits for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) fail(path, errno);
  // Closes the descriptor on every way out, including the exceptions from fail and readWAV.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Asked again of the open descriptor, because the path may lead elsewhere since the first look.
  if (::fstat(fd, &st) != 0) fail(path, errno);
  if (S_ISDIR(st.st_mode)) fail(path, EISDIR);
  if (!S_ISREG(st.st_mode)) fail(path, EINVAL);  // a FIFO, socket or device would never end
  // Sized once, so bytes appended to the file later are not read.
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(path, errno);
    if (n == 0) break;  // the file shrank meanwhile
    done += size_t(n);
  }
  bytes.resize(done);
  return readWAV(bytes);
}

}  // namespace larkspur::voice
