#include "larkspur-synthesizer/utterance_splitter.h"

#include <optional>

namespace larkspur {
namespace {

// The code point at `i` and its length in bytes; a byte that starts no valid sequence reads
// as itself, one byte long.
char32_t decode(std::string_view s, size_t i, size_t* length) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    *length = 1;
    return b;
  }
  char32_t c = n == 1 ? b : b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *length = n;
  return c;
}

bool is_line_break(char32_t c) { return c == U'\n' || c == U'\r' || c == U'\u2028' || c == U'\u2029'; }

bool is_space(char32_t c) {
  return c == U' ' || c == U'\t' || c == U'\f' || c == U'\v' || c == U'\u00A0' || c == U'\u3000' ||
         is_line_break(c);
}

// Terminators of scripts that put no space between sentences.
bool is_wide_terminator(char32_t c) { return c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F'; }

bool is_terminator(char32_t c) {
  return c == U'.' || c == U'!' || c == U'?' || c == U'\u2026' || is_wide_terminator(c);
}

bool is_closer(char32_t c) {
  switch (c) {
    case U'"': case U'\'': case U')': case U']': case U'}': case U'\u2019': case U'\u201D': case U'\u00BB':
    case U'\u300D': case U'\u300F': case U'\uFF09': case U'\u3011':
      return true;
    default:
      return false;
  }
}

struct Boundary {
  size_t end;   // the utterance's text ends here
  size_t next;  // the following text starts here
};

// The first sentence end at or after `start`. Without more text (`at_end` false) a
// terminator at the very end is not yet an end: what follows it decides.
std::optional<Boundary> find_boundary(std::string_view text, size_t start, bool at_end) {
  size_t i = start;
  while (i < text.size()) {
    size_t n;
    const char32_t c = decode(text, i, &n);
    if (is_line_break(c)) return Boundary{i, i + n};
    if (!is_terminator(c)) {
      i += n;
      continue;
    }
    bool wide = is_wide_terminator(c);
    size_t j = i + n;
    for (char32_t d; j < text.size() && is_terminator(d = decode(text, j, &n)); j += n) wide = wide || is_wide_terminator(d);
    while (j < text.size() && is_closer(decode(text, j, &n))) j += n;
    if (j == text.size()) {
      if (at_end) return Boundary{j, j};
      return std::nullopt;
    }
    if (wide || is_space(decode(text, j, &n))) return Boundary{j, j};
    i = j;
  }
  return std::nullopt;
}

// Where to cut a piece that starts at `start` and runs past `bound` bytes: its last white
// space within the bound, else its last character boundary within it.
size_t cut_point(std::string_view text, size_t start, size_t bound) {
  const size_t limit = start + bound;
  size_t last_space = start, last_boundary = start;
  for (size_t i = start, n; i < text.size();) {
    const char32_t c = decode(text, i, &n);
    if (i + n > limit) break;
    if (i > start && is_space(c)) last_space = i;
    i += n;
    last_boundary = i;
  }
  if (last_space > start) return last_space;
  return last_boundary > start ? last_boundary : start + 1;
}

std::string trimmed(std::string_view text) {
  size_t begin = 0, end = text.size();
  size_t n;
  while (begin < end && is_space(decode(text, begin, &n))) begin += n;
  while (end > begin) {
    // Step back over one code point.
    size_t k = end - 1;
    while (k > begin && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    if (!is_space(decode(text, k, &n)) || k + n != end) break;
    end = k;
  }
  return std::string(text.substr(begin, end - begin));
}

// Cuts utterances off the front of `text`; returns where the unfinished rest starts.
size_t cut_utterances(std::string_view text, size_t bound, bool at_end, std::vector<std::string>& out) {
  size_t start = 0;
  while (start < text.size()) {
    std::optional<Boundary> b = find_boundary(text, start, at_end);
    if (!b) {
      if (at_end) b = Boundary{text.size(), text.size()};
      else if (text.size() - start > bound) b = Boundary{text.size(), text.size()};
      else break;
    }
    if (b->end - start > bound) {
      const size_t cut = cut_point(text, start, bound);
      b = Boundary{cut, cut};
    }
    std::string piece = trimmed(text.substr(start, b->end - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    start = b->next;
  }
  return start;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    size_t n;
    char32_t min;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b >> 5) == 0x6) {
      n = 2, min = 0x80;
    } else if ((b >> 4) == 0xE) {
      n = 3, min = 0x800;
    } else if ((b >> 3) == 0x1E) {
      n = 4, min = 0x10000;
    } else {
      return false;
    }
    if (i + n > text.size()) return false;
    char32_t c = b & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto t = static_cast<unsigned char>(text[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      c = (c << 6) | (t & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

std::vector<std::string> split_utterances(std::string_view text, size_t bound) {
  std::vector<std::string> out;
  cut_utterances(text, bound, true, out);
  return out;
}

std::vector<std::string> take_complete_utterances(std::string& pending, size_t bound) {
  std::vector<std::string> out;
  const size_t rest = cut_utterances(pending, bound, false, out);
  pending.erase(0, rest);
  return out;
}

}  // namespace larkspur
