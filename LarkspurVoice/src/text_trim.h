// Trimming the white space and line breaks around a heard or said text.
#pragma once

#include <string>
#include <string_view>

namespace larkspur::voice {

inline std::string trimmedText(std::string_view text) {
  const char* spaces = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(spaces);
  if (first == std::string_view::npos) return "";
  const size_t last = text.find_last_not_of(spaces);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace larkspur::voice
