/*
 * Reads the text of HTTP messages: status lines, header lines, body lengths and byte ranges. The
 * readers share no state and answer malformed input with an empty optional, false or an invalid
 * reading. Header lines are added one by one to a list in order of arrival, which findHeader and
 * readContentLength then scan. Header names keep their spelling in the list and are lowercased for
 * each comparison. The length and range readers pass their digits to parseByteCount, so its limits
 * hold for them too.
 */
#include "http_parsing.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace quillet::platform {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Only `s` is lowercased, so `prefix` must be given in lowercase or it never matches.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && toLower(s.substr(0, prefix.size())) == prefix;
}

}  // namespace

std::string toLower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, which a plain char above 127 can be;
  // hence the cast to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name) {
  const std::string wanted = toLower(name);
  for (const HttpHeader& h : headers) {
    // The first match wins when a name is repeated.
    if (toLower(h.name) == wanted) return h.value;
  }
  return std::nullopt;
}

std::string_view trimLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::optional<int> parseStatusLine(std::string_view line) {
  line = trimLineEnd(line);
  if (line.rfind("HTTP/", 0) != 0) return std::nullopt;
  const size_t space = line.find(' ');
  // Three characters must follow the space: in "HTTP/1.1 206" the space is at 8 and the size is
  // 12, just enough.
  if (space == std::string_view::npos || line.size() < space + 4) return std::nullopt;
  const std::string_view digits = line.substr(space + 1, 3);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // Refuses a fourth digit such as "2060"; a line that ends right after the status is accepted.
  if (line.size() > space + 4 && line[space + 4] != ' ') return std::nullopt;
  const int status = (digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0');
  if (status < 100 || status > 599) return std::nullopt;
  return status;
}

bool appendHeaderLine(HttpHeaders& headers, std::string_view line) {
  // `line` must not be empty, and its line end must be off already, since trim leaves "\r" and
  // "\n" in the value.
  if (line.front() == ' ' || line.front() == '\t') {
    if (headers.empty()) return false;
    headers.back().value += ' ';
    headers.back().value += trim(line);
    return true;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view name = line.substr(0, colon);
  // Refuses a blank inside the name or before the colon, as in "Name : value".
  if (name.find_first_of(" \t") != std::string_view::npos) return false;
  headers.push_back({std::string(name), std::string(trim(line.substr(colon + 1)))});
  return true;
}

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::int64_t> parseByteCount(std::string_view text) {
  constexpr std::int64_t kMax = std::int64_t{1} << 62;
  // 2^62 is 4611686018427387904, 19 digits; leading zeros count towards the length as well.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit and accepts a minus, so the end check refuses "12x"
  // and the sign check "-0".
  if (ec != std::errc() || end != text.data() + text.size() || text.front() == '-' ||
      value > kMax) {
    return std::nullopt;
  }
  return value;
}

LengthReading readContentLength(const HttpHeaders& headers) {
  LengthReading reading;
  bool chunked = false;
  for (const HttpHeader& h : headers) {
    const std::string name = toLower(h.name);
    if (name == "transfer-encoding") {
      chunked = chunked || toLower(h.value).find("chunked") != std::string::npos;
    } else if (name == "content-length") {
      const std::optional<std::int64_t> n = parseByteCount(h.value);
      // Repeated equal lengths pass; a conflict makes the reading invalid even if the body is
      // chunked.
      if (!n || (reading.value && *reading.value != *n)) return {false, std::nullopt};
      reading.value = n;
    }
  }
  if (chunked) reading.value.reset();
  return reading;
}

std::optional<std::int64_t> contentRangeStart(std::string_view value) {
  value = trim(value);
  if (!startsWithNoCase(value, "bytes ")) return std::nullopt;
  value = trim(value.substr(6));
  const size_t dash = value.find('-');
  const size_t slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) {
    return std::nullopt;
  }
  const std::optional<std::int64_t> first = parseByteCount(value.substr(0, dash));
  // For "200-999/1000" dash is 3 and slash is 7, so this reads three characters from 4: "999".
  const std::optional<std::int64_t> last = parseByteCount(value.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  return first;
}

std::optional<std::int64_t> openRangeStart(std::string_view value) {
  value = trim(value);
  if (!startsWithNoCase(value, "bytes=") || value.back() != '-') return std::nullopt;
  // Drops the six characters of "bytes=" and the final dash: "bytes=500-" has 10 characters,
  // leaving 3, "500". For "bytes=-" nothing is left, which parseByteCount refuses.
  return parseByteCount(value.substr(6, value.size() - 7));
}

}  // namespace quillet::platform
