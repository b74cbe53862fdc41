/*
 * Provides case mapping, trimming and integer parsing for UTF-8 text, with ICU supplying the
 * Unicode rules. Both trim functions share one template and differ only in the test for what to
 * drop; both case functions go through map_case. Lengths are cast to int32_t for ICU, so a text
 * must fit in that range.
 */
#include "quillet/text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>

namespace quillet {

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Code point at `i` (moving `i` past it); ill-formed bytes read as U+FFFD.
UChar32 next_code_point(std::string_view text, int32_t& i) {
  UChar32 c = 0;
  U8_NEXT(text.data(), i, static_cast<int32_t>(text.size()), c);
  return c < 0 ? 0xFFFD : c;
}

// Returns a view into `text`, so the caller must keep the original alive. The backward scan stops
// at `begin`, so text made up only of dropped characters gives an empty view. Ill-formed bytes
// reach `drop` as U+FFFD.
template <typename Drop>
std::string_view trim(std::string_view text, Drop drop) {
  int32_t begin = 0;
  const auto size = static_cast<int32_t>(text.size());
  while (begin < size) {
    int32_t next = begin;
    if (!drop(next_code_point(text, next))) break;
    begin = next;
  }
  int32_t end = size;
  while (end > begin) {
    int32_t prev = end;
    UChar32 c = 0;
    U8_PREV(text.data(), begin, prev, c);
    if (!drop(c < 0 ? 0xFFFD : c)) break;
    end = prev;
  }
  return text.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::string map_case(std::string_view text, bool upper) {
  if (is_ascii(text)) {
    std::string out(text);
    const char from = upper ? 'a' : 'A', to = upper ? 'A' : 'a';
    for (char& c : out) {
      if (c >= from && c <= from + 25) c = static_cast<char>(c - from + to);
    }
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (upper) {
    // The root locale keeps the result independent of the user's language, such as the Turkish
    // dotted i. Full mapping can also change the length.
    u.toUpper(icu::Locale::getRoot());
  } else {
    u.toLower(icu::Locale::getRoot());
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string to_lower(std::string_view text) { return map_case(text, false); }

std::string to_upper(std::string_view text) { return map_case(text, true); }

std::string_view trim_spaces(std::string_view text) {
  // Line breaks are not space separators, so they stay.
  return trim(text, [](UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; });
}

std::string_view trim_whitespace(std::string_view text) {
  return trim(text, [](UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; });
}

std::optional<int64_t> parse_whole_integer(std::string_view text) {
  // std::from_chars accepts "-" but not "+", so one plus is removed first. The check after it
  // stops "+-5" from being read as -5.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing `end` rejects trailing text such as "12a"; `error` covers overflow.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace quillet
