#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quillet {

// SHA-256 fed in pieces, for bytes that pass by once (a download as it is received).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest as 64 lower-case hexadecimal characters; empty when the digest could not be
  // computed. Call once, after the last update.
  std::string finish_hex();

 private:
  struct Context;
  Context* context_;
};

// SHA-256 of bytes, as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

// SHA-256 of a file's content, read in pieces of 1 MiB so that memory stays bounded.
// On failure to open or read, returns none and sets `error` to the system's error.
std::optional<std::string> sha256_hex_of_file(const std::filesystem::path& path,
                                           std::error_code& error);

}  // namespace quillet
