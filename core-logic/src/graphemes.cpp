#include "quillet/graphemes.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <limits>
#include <stdexcept>

namespace quillet {

namespace {

// One character break iterator per thread: opening one costs far more than a walk.
class Breaker {
 public:
  Breaker() {
    UErrorCode status = U_ZERO_ERROR;
    iterator_ = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU character break iterator unavailable");
  }
  ~Breaker() { ubrk_close(iterator_); }
  Breaker(const Breaker&) = delete;
  Breaker& operator=(const Breaker&) = delete;
  UBreakIterator* get() { return iterator_; }

 private:
  UBreakIterator* iterator_ = nullptr;
};

UBreakIterator* breaker() {
  thread_local Breaker b;
  return b.get();
}

bool is_ascii(unsigned char c) { return c < 0x80; }

// Walks at most `max` characters from the start of `text` and calls `on_char` with
// the byte range of each. Answers the number walked. ASCII runs are walked by hand
// (each byte is one character but CR LF); from the last ASCII byte before any
// other byte onward, ICU decides, since a combining mark may join that byte.
template <typename OnChar>
size_t walk(std::string_view text, size_t max, OnChar on_char) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t count = 0;
  size_t pos = 0;
  while (pos < n && count < max) {
    if (!is_ascii(bytes[pos])) break;
    size_t len = 1;
    if (bytes[pos] == '\r' && pos + 1 < n && bytes[pos + 1] == '\n') len = 2;
    if (pos + len < n && !is_ascii(bytes[pos + len])) break;  // may join what follows
    on_char(pos, len);
    pos += len;
    ++count;
  }
  if (pos >= n || count >= max) return count;

  UErrorCode status = U_ZERO_ERROR;
  UText ut = UTEXT_INITIALIZER;
  utext_openUTF8(&ut, text.data() + pos, static_cast<int64_t>(n - pos), &status);
  UBreakIterator* it = breaker();
  ubrk_setUText(it, &ut, &status);
  if (U_FAILURE(status)) {
    utext_close(&ut);
    throw std::runtime_error("ICU character break iterator failed");
  }
  int32_t start = ubrk_first(it);
  while (count < max) {
    const int32_t end = ubrk_next(it);
    if (end == UBRK_DONE) break;
    on_char(pos + static_cast<size_t>(start), static_cast<size_t>(end - start));
    start = end;
    ++count;
  }
  utext_close(&ut);
  return count;
}

}  // namespace

size_t grapheme_count(std::string_view text) {
  return walk(text, std::numeric_limits<size_t>::max(), [](size_t, size_t) {});
}

bool graphemes_at_most(std::string_view text, size_t limit) {
  if (text.size() <= limit) return true;  // a character takes at least one byte
  return walk(text, limit + 1, [](size_t, size_t) {}) <= limit;
}

std::string_view grapheme_prefix(std::string_view text, size_t count) {
  if (text.size() <= count) return text;
  size_t end = 0;
  walk(text, count, [&](size_t start, size_t len) { end = start + len; });
  return text.substr(0, end);
}

std::vector<std::string_view> split_graphemes(std::string_view text) {
  std::vector<std::string_view> out;
  walk(text, std::numeric_limits<size_t>::max(),
       [&](size_t start, size_t len) { out.push_back(text.substr(start, len)); });
  return out;
}

}  // namespace quillet
