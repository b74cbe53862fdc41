// Base64 of RFC 4648: the standard alphabet with "=" padding, read strictly, and the
// URL-safe alphabet. The one Base64 of the application.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillet::base64 {

// Standard alphabet, "=" padding, no line breaks. No bytes give "".
std::string encode(std::span<const uint8_t> bytes);

// The number of bytes that `text` decodes to when it has the strict standard form: a
// length that is a multiple of 4, at most two "=" and only at its end. None otherwise.
// Characters outside the alphabet are found by decode_into.
std::optional<size_t> decoded_size(std::string_view text);

// Decodes `text` into `out`, which holds exactly decoded_size(text) bytes. False when a
// character is outside the alphabet (white space included) or "=" stands anywhere but at
// the end.
bool decode_into(std::string_view text, uint8_t* out, size_t out_size);

// Strict standard Base64; none for any text that breaks the rules above. "" gives "".
std::optional<std::string> decode(std::string_view text);

// Base64url: "-" and "_" in place of "+" and "/", trailing "=" padding optional. A text
// holding "+" or "/" is refused like any other character outside its alphabet.
std::optional<std::string> decode_url(std::string_view text);

}  // namespace quillet::base64
