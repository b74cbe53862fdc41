// Incremental checksums of downloaded files: SHA-256 (written as hex) and CRC-32C (written
// as base64 of its big-endian value, as the core's catalogue writes it).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace larkspur::voice {

class FileDigest {
 public:
  // None for a checksum type that is not verified (empty or unknown).
  static std::unique_ptr<FileDigest> forType(const std::string& checksumType);
  // Whether forType() gives a digest for this (lower-case) type.
  static bool supports(const std::string& checksumType);
  virtual ~FileDigest() = default;
  virtual void update(std::string_view bytes) = 0;
  // The digest in the manifest's notation; call once, after the last update.
  virtual std::string finish() = 0;
  // Whether `finish()`'s text matches the manifest's (hex compares without case).
  virtual bool matches(const std::string& computed, const std::string& expected) const = 0;
};

std::string base64(std::string_view bytes);

}  // namespace larkspur::voice
