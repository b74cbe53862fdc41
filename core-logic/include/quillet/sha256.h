#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quillet {

// SHA-256 of bytes, as 64 lower-case hexadecimal characters.
std::string sha256Hex(std::string_view bytes);

// SHA-256 of a file's content, read in pieces of 1 MiB so that memory stays bounded.
// On failure to open or read, returns none and sets `error` to the system's error.
std::optional<std::string> sha256HexOfFile(const std::filesystem::path& path,
                                           std::error_code& error);

}  // namespace quillet
