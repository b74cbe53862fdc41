/*
 * Cuts an absolute URL into its parts by peeling them off in a fixed order: scheme, fragment,
 * query, authority, and the path as what is left. The order matters, since a '#' ends the query
 * and a '?' after it belongs to the fragment. Each piece is checked as it is cut, and the first
 * bad one ends the parse with no result. Parts are kept as written, with no percent decoding or
 * change of case.
 */
#include "url_parts.h"

#include <cctype>

namespace quillet::audiokit {
namespace {

bool isUnreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// Characters allowed in a component besides percent escapes; `extra` adds its own.
bool validComponent(std::string_view s, std::string_view extra) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside this component: "%4" has size 2 and fails, "%41" has size 3
      // and passes.
      if (i + 2 >= s.size()) return false;
      if (!std::isxdigit(static_cast<unsigned char>(s[i + 1])) || !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
        return false;
      i += 2;
      continue;
    }
    if (!isUnreserved(c) && !isSubDelim(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::optional<UrlParts> parseUrl(std::string_view text) {
  UrlParts url;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  url.scheme = std::string(text.substr(0, colon));
  // There is a first character to look at because a colon at position 0 was refused above.
  if (!std::isalpha(static_cast<unsigned char>(url.scheme[0]))) return std::nullopt;
  for (char c : url.scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;

  std::string_view rest = text.substr(colon + 1);
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.hasFragment = true;
    // '#' is not among the extras, so a second one makes the URL invalid.
    if (!validComponent(rest.substr(hash + 1), ":@/?")) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.hasQuery = true;
    if (!validComponent(rest.substr(q + 1), ":@/?")) return std::nullopt;
    rest = rest.substr(0, q);
  }
  // Without "//" the host stays empty and everything left is path, as in "mailto:x".
  if (rest.substr(0, 2) == "//") {
    url.hasAuthority = true;
    rest = rest.substr(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' splits user from host; an earlier one would land in the user part, where it is
    // not allowed.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.hasUser = true;
      if (!validComponent(authority.substr(0, at), ":")) return std::nullopt;
      authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    // Colons inside brackets belong to the address, so the port is looked for after ']'.
    // "[::1]:80" gives host "[::1]", brackets kept, and port "80".
    if (!authority.empty() && authority[0] == '[') {
      const size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(0, close + 1);
      if (!validComponent(host.substr(1, host.size() - 2), ":")) return std::nullopt;
      authority = authority.substr(close + 1);
      if (!authority.empty() && authority[0] != ':') return std::nullopt;
    } else {
      // The first colon starts the port, so "a:1:2" fails on the second colon in the digit check.
      const size_t port_colon = authority.find(':');
      host = authority.substr(0, port_colon);
      authority = port_colon == std::string_view::npos ? std::string_view() : authority.substr(port_colon);
      if (!validComponent(host, "")) return std::nullopt;
    }
    if (!authority.empty()) {  // ":" and the port
      const std::string_view digits = authority.substr(1);
      for (char c : digits)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      // "host:" is accepted and leaves port unset, just like "host".
      if (!digits.empty()) url.port = std::string(digits);
    }
    url.host = std::string(host);
  }
  if (!validComponent(rest, ":@/")) return std::nullopt;
  url.path = std::string(rest);
  return url;
}

}  // namespace quillet::audiokit
