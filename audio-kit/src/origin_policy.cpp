#include "quillet/audiokit/origin_policy.h"

#include <algorithm>
#include <string_view>

#include "url_parts.h"

namespace quillet::audiokit {
namespace {

// UTF-8 spellings of the Unicode space separators (category Zs) besides the plain space.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
// Line breaks that the newline set adds: NEL, line and paragraph separators.
constexpr std::string_view kWideBreaks[] = {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"};

// Length of the blank (a space separator or tab, plus line breaks when asked) that starts
// or ends `s`, or 0.
size_t blankAt(std::string_view s, bool atEnd, bool withLineBreaks) {
  if (s.empty()) return 0;
  const char c = atEnd ? s.back() : s.front();
  if (c == ' ' || c == '\t') return 1;
  if (withLineBreaks && (c == '\n' || c == '\r' || c == '\v' || c == '\f')) return 1;
  auto matches = [&](std::string_view w) { return atEnd ? s.ends_with(w) : s.starts_with(w); };
  for (std::string_view w : kWideSpaces)
    if (matches(w)) return w.size();
  if (withLineBreaks)
    for (std::string_view w : kWideBreaks)
      if (matches(w)) return w.size();
  return 0;
}

std::string trimAndLower(std::string_view s, bool withLineBreaks) {
  while (size_t n = blankAt(s, false, withLineBreaks)) s.remove_prefix(n);
  while (size_t n = blankAt(s, true, withLineBreaks)) s.remove_suffix(n);
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return out;
}

void stripTrailingSlashes(std::string& s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
}

}  // namespace

bool OriginPolicy::isAllowed(const std::optional<std::string>& origin, const std::vector<std::string>& patterns) {
  if (!origin) return false;
  std::string text = trimAndLower(*origin, /*withLineBreaks=*/false);
  if (text.empty() || text == "null") return false;
  stripTrailingSlashes(text);
  const auto url = parseUrl(text);
  if (!url || url->scheme.empty() || url->host.empty() || !url->path.empty() || url->hasUser || url->hasQuery)
    return false;
  const std::string base = url->scheme + "://" + url->host;
  for (const std::string& pattern : patterns) {
    if (pattern.ends_with(":*")) {
      if (std::string_view(pattern).substr(0, pattern.size() - 2) == base) return true;
    } else if (pattern == text) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> OriginPolicy::normalizePattern(const std::string& input) {
  std::string text = trimAndLower(input, /*withLineBreaks=*/true);
  stripTrailingSlashes(text);
  if (text.empty() || !(text.starts_with("https://") || text.starts_with("http://"))) return std::nullopt;
  std::string_view tested = text;
  if (tested.ends_with(":*")) tested.remove_suffix(2);
  const auto url = parseUrl(tested);
  if (!url || url->host.empty() || !url->path.empty() || url->hasQuery || url->hasFragment || url->hasUser ||
      url->host.find('*') != std::string::npos)
    return std::nullopt;
  return text;
}

}  // namespace quillet::audiokit
