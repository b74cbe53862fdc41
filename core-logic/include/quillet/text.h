// Small Unicode text helpers shared by every rule that folds case or trims.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillet {

// Full Unicode case mapping in the root locale ("ß" upper-cases to "SS").
// Ill-formed UTF-8 comes out with U+FFFD in place of each bad sequence.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// Trims space separators (general category Zs) and the tab at both ends; line
// breaks stay.
std::string_view trim_spaces(std::string_view text);

// Trims every White_Space character (line breaks included) at both ends.
std::string_view trim_whitespace(std::string_view text);

// A whole decimal number: an optional "+" or "-" and ASCII digits only, nothing around
// them; none when it does not fit 64 bits.
std::optional<int64_t> parse_whole_integer(std::string_view text);

}  // namespace quillet
