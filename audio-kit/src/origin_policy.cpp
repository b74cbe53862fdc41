/*
 * Decides whether a web origin matches a list of allowed patterns, and brings raw patterns into
 * the form that check expects. isAllowed cleans up only the origin and compares patterns as given,
 * so a pattern should go through normalizePattern first. Both lower-case ASCII and drop trailing
 * slashes before they parse.
 */
#include "quillet/audiokit/origin_policy.h"

#include <algorithm>
#include <string_view>

#include "quillet/text.h"
#include "quillet/url.h"

namespace quillet::audiokit {
namespace {

// Trims space separators and tabs (with line breaks too when asked) and lower-cases ASCII.
std::string trimAndLower(std::string_view s, bool withLineBreaks) {
  std::string out(withLineBreaks ? trim_whitespace(s) : trim_spaces(s));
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
  const auto url = Url::parse(text);
  if (!url || !url->scheme() || url->scheme()->empty() || !url->host() || url->host()->empty() ||
      !url->path().empty() || url->user() || url->query())
    return false;
  // The base leaves out the port, so an origin on port 8443 has the same base as one without a
  // port, and a pattern ending in :* matches both. Other patterns must equal the whole text, port
  // included.
  const std::string base = std::string(*url->scheme()) + "://" + std::string(*url->host());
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
  // A bare scheme fails here too: stripping has already cut its two slashes, so the prefix no
  // longer matches.
  if (text.empty() || !(text.starts_with("https://") || text.starts_with("http://"))) return std::nullopt;
  // The wildcard is no port number, so only the parsed view loses it; the returned text keeps :*
  // for isAllowed to recognise.
  std::string_view tested = text;
  if (tested.ends_with(":*")) tested.remove_suffix(2);
  const auto url = Url::parse(tested);
  if (!url || !url->host() || url->host()->empty() || !url->path().empty() || url->query() || url->fragment() ||
      url->user() || url->host()->find('*') != std::string_view::npos)
    return std::nullopt;
  return text;
}

}  // namespace quillet::audiokit
