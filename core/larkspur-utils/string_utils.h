// Byte-string helpers shared by the option parser, the key-term code and the tokenizer.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

// Replaces every occurrence of `search` (non-empty), left to right; inserted text is not
// searched again.
std::string replace_all(std::string text, std::string_view search, std::string_view replacement);
// Removes leading and trailing bytes that occur in `set`.
std::string trim(std::string_view text, std::string_view set);
// Pieces between occurrences of `separator` (non-empty); empty pieces are kept.
std::vector<std::string> split(std::string_view text, std::string_view separator);
bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);
// Every byte through the C library's tolower.
std::string to_lowercase(std::string_view text);
// Joins with one '/', dropping one trailing slash of `base` and one leading slash of `component`.
std::string append_path_component(std::string_view base, std::string_view component);
// Name to position; a repeated name keeps its last position.
std::map<std::string, int64_t> name_to_index(const std::vector<const char*>& names);

}  // namespace larkspur
