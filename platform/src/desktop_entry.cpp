/*
 * Escapes text for desktop entries and finds a key's value in one. Nothing is kept between calls.
 * Writing and reading are not mirror images: the lookup returns the value still escaped, so it has
 * to be compared with text in its escaped form. Exec arguments are checked before any output is
 * built, so a refused one yields nothing partial.
 */
#include "desktop_entry.h"

#include <cstdint>

namespace quillet::platform {
namespace {

// The unsigned parameter matters: as a negative char, a byte from 0x80 up would pass for a control
// character.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Whole, shortest-form UTF-8 sequences of scalar values only.
bool isUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      n = 1, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the last byte needed. With 0xe2 0x82 alone, 0 + 2 >= 2 and the text is
    // refused.
    if (i + n >= s.size()) return false;  // cut short
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      // Each further byte adds six bits: 0xc3 0xa9 starts at 3 and becomes (3 << 6) | 0x29 = 0xe9.
      cp = (cp << 6) | (d & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, surrogates and values past the Unicode range. 0xc0 0xaf decodes to
    // 0x2f, below the 0x80 a two-byte form must reach.
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n + 1;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> quoteExecArgument(std::string_view argument) {
  for (unsigned char c : argument) {
    if (isControl(c)) return std::nullopt;
  }
  if (!isUtf8(argument)) return std::nullopt;
  // Layer 1, the Exec quoting: double quotes, backslash before the four special characters.
  // Layer 2, field codes: a literal '%' is "%%". Layer 3, the string value: '\' is "\\".
  std::string out = "\"";
  for (char c : argument) {
    switch (c) {
      case '"':
      case '`':
      case '$':
        out += "\\\\";  // the Exec backslash, itself escaped for the string value
        out += c;
        break;
      case '\\':
        // One backslash becomes two by the Exec quoting, and each of those two again as a string
        // value.
        out += "\\\\\\\\";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::string desktopEntryString(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Of several leading spaces only the outermost needs escaping, as trimming stops there.
    const bool end = i == 0 || i + 1 == text.size();
    if (c == '\\') {
      out += "\\\\";
    } else if (end && c == ' ') {
      out += "\\s";
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> desktopEntryValue(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  bool inEntry = false;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other group header switches matching off again.
      inEntry = line == "[Desktop Entry]";
      continue;
    }
    if (!inEntry) continue;
    // Split at the first '=', so a value may contain more of them.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(line.substr(0, eq)) == key) found = std::string(trim(line.substr(eq + 1)));
  }
  return found;
}

}  // namespace quillet::platform
