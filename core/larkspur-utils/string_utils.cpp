/*
 * Works on plain bytes, with no knowledge of character encoding. The functions that return text
 * build new strings, so results stay valid after the arguments are gone.
 */
#include "larkspur-utils/string_utils.h"

#include <cctype>

namespace larkspur {

std::string replace_all(std::string text, std::string_view search, std::string_view replacement) {
  // An empty search matches everywhere without moving `from` forward, so the loop below would
  // never end.
  if (search.empty()) return text;
  size_t pos = text.find(search);
  if (pos == std::string::npos) return text;
  // Built afresh: replacing in place would move the rest of the text at every match.
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (; pos != std::string::npos; pos = text.find(search, from)) {
    out.append(text, from, pos - from);
    out.append(replacement);
    // Continues behind the match, so matches never overlap: "aaa" with "aa" replaced by "b" gives
    // "ba".
    from = pos + search.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::string trim(std::string_view text, std::string_view set) {
  const size_t first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(set);
  return std::string(text.substr(first, last - first + 1));
}

std::vector<std::string> split(std::string_view text, std::string_view separator) {
  std::vector<std::string> pieces;
  // An empty separator would be found at `start` for ever; the whole text is returned as one
  // piece.
  if (separator.empty()) {
    pieces.emplace_back(text);
    return pieces;
  }
  size_t start = 0;
  for (size_t pos; (pos = text.find(separator, start)) != std::string_view::npos; start = pos + separator.size()) {
    pieces.emplace_back(text.substr(start, pos - start));
  }
  // The rest is added even when empty: "a,,b," gives "a", "", "b", "", and an empty text gives one
  // empty piece.
  pieces.emplace_back(text.substr(start));
  return pieces;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

std::string to_lowercase(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values other than EOF, which bytes above 127 become where
  // char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string append_path_component(std::string_view base, std::string_view component) {
  if (base.ends_with('/')) base.remove_suffix(1);
  if (component.starts_with('/')) component.remove_prefix(1);
  // Without this, "dir/" joined with "/" would end in a slash; it gives "dir".
  if (component.empty()) return std::string(base);
  if (base.empty()) return std::string(component);
  std::string joined(base);
  joined += '/';
  joined += component;
  return joined;
}

std::map<std::string, int64_t> name_to_index(const std::vector<const char*>& names) {
  std::map<std::string, int64_t> index;
  for (size_t i = 0; i < names.size(); ++i) {
    // Null names are skipped but still use up their position: {"a", null, "b"} maps "b" to 2.
    if (names[i] != nullptr) index[names[i]] = static_cast<int64_t>(i);
  }
  return index;
}

}  // namespace larkspur
