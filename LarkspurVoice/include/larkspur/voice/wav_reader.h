// Reading RIFF/WAVE files of integer PCM samples into mono float audio at the file's rate.
#pragma once

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <vector>

namespace larkspur::voice {

struct WAVData {
  std::vector<float> audioData;  // mono, nominally -1.0 to just under 1.0
  int64_t sampleRate = 0;
};

class WAVError : public std::exception {
 public:
  enum class Kind { fileNotFound, unsupportedFormat, unsupportedBitDepth, invalidRIFF, invalidWAVE, noFmtChunk, noDataChunk };

  static WAVError fileNotFound(std::string path) { return WAVError(Kind::fileNotFound, std::move(path), 0); }
  static WAVError unsupportedFormat(int64_t code) { return WAVError(Kind::unsupportedFormat, {}, code); }
  static WAVError unsupportedBitDepth(int64_t bits) { return WAVError(Kind::unsupportedBitDepth, {}, bits); }
  static WAVError of(Kind kind) { return WAVError(kind, {}, 0); }

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }  // fileNotFound
  int64_t value() const { return value_; }           // the format code or bits per sample
  const char* what() const noexcept override;

 private:
  WAVError(Kind kind, std::string path, int64_t value) : kind_(kind), path_(std::move(path)), value_(value) {}
  Kind kind_;
  std::string path_;
  int64_t value_;
};

// Reads the file at `path` whole. Throws WAVError, or std::filesystem::filesystem_error
// when the path cannot be read (a folder, an unreadable file, or anything but a regular
// file, such as a FIFO or a device).
WAVData loadWAVFile(const std::string& path);

// Decodes a WAV file held in memory; throws WAVError.
WAVData readWAV(std::span<const uint8_t> bytes);

}  // namespace larkspur::voice
