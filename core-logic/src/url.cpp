/*
 * Splits a URL into its parts and decodes its query. Url::parse first checks the characters and
 * escapes of the whole text, then moves one position from scheme to authority, path, query and
 * fragment, checking each part against its own narrower set. Parts are stored as offset, length
 * and a present flag over the stored text, so an empty part can be told from an absent one.
 * query_items later cuts the stored query and decodes each piece with percent_decode.
 */
#include "quillet/url.h"

#include <arpa/inet.h>

#include <cstring>

namespace quillet {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
// strchr also matches the terminating zero of its set, so a zero byte has to be excluded
// explicitly.
bool is_sub_delim(char c) { return std::strchr("!$&'()*+,;=", c) != nullptr && c != '\0'; }
bool is_gen_delim(char c) { return std::strchr(":/?#[]@", c) != nullptr && c != '\0'; }

// Expects a character that already passed is_hex; anything else gives a meaningless number.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Every character is of the URI set and every "%" starts a well-formed escape.
bool valid_characters(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must exist: in "a%4" the percent sign is at 1 and 1 + 2 reaches the size of 3,
      // so it is rejected.
      if (i + 2 >= s.size()) return false;
      if (!is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
    } else if (!is_unreserved(c) && !is_sub_delim(c) && !is_gen_delim(c)) {
      return false;
    }
  }
  return true;
}

// Characters (other than escapes) that a component may hold besides unreserved
// and sub-delimiters.
bool only(std::string_view s, const char* extra) {
  for (char c : s) {
    if (c == '%' || is_unreserved(c) || is_sub_delim(c)) continue;
    if (std::strchr(extra, c) == nullptr || c == '\0') return false;
  }
  return true;
}

bool valid_ipv6_literal(std::string_view inside) {
  // An optional zone identifier follows "%25" (RFC 6874).
  std::string address(inside);
  const size_t zone = address.find('%');
  if (zone != std::string::npos) {
    // At least one character must follow "%25". For "fe80::1%25en0" the zone is "en0", and only
    // "fe80::1" is passed on, as inet_pton does not take this escaped form.
    if (address.compare(zone, 3, "%25") != 0 || zone + 3 >= address.size()) return false;
    if (!only(std::string_view(address).substr(zone + 3), "")) return false;
    address.resize(zone);
  }
  in6_addr out{};
  return inet_pton(AF_INET6, address.c_str(), &out) == 1;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  if (text.empty() || !valid_characters(text)) return std::nullopt;
  Url url;
  url.text_ = std::string(text);
  // The view refers to the copy held by `url`, so the offsets below apply to the stored text.
  const std::string_view s = url.text_;
  size_t pos = 0;

  // Scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  if (is_alpha(s[0])) {
    size_t i = 1;
    while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
    // Without the colon `pos` stays 0 and the text is read as relative. "localhost:8080" does have
    // one, so it parses as scheme "localhost" with path "8080".
    if (i < s.size() && s[i] == ':') {
      url.scheme_ = {0, i, true};
      pos = i + 1;
    }
  }

  // Authority.
  if (s.substr(pos, 2) == "//") {
    const size_t begin = pos + 2;
    size_t end = s.find_first_of("/?#", begin);
    if (end == std::string_view::npos) end = s.size();
    std::string_view authority = s.substr(begin, end - begin);
    size_t host_begin = begin;
    // Splits at the last "@"; an earlier one stays in the user information and fails the check
    // below.
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view info = authority.substr(0, at);
      if (!only(info, ":")) return std::nullopt;
      // The first colon ends the user name, so later ones belong to the password.
      const size_t colon = info.find(':');
      if (colon == std::string_view::npos) {
        url.user_ = {begin, info.size(), true};
      } else {
        url.user_ = {begin, colon, true};
        url.password_ = {begin + colon + 1, info.size() - colon - 1, true};
      }
      host_begin = begin + at + 1;
    }
    std::string_view rest = s.substr(host_begin, end - host_begin);
    size_t host_size = 0;
    // Brackets are handled before the search for a port, because an IPv6 address contains colons
    // itself. The stored host includes the brackets.
    if (!rest.empty() && rest[0] == '[') {
      const size_t close = rest.find(']');
      if (close == std::string_view::npos || !valid_ipv6_literal(rest.substr(1, close - 1))) return std::nullopt;
      host_size = close + 1;
    } else {
      host_size = rest.find(':');
      if (host_size == std::string_view::npos) host_size = rest.size();
      if (!only(rest.substr(0, host_size), "")) return std::nullopt;
    }
    url.host_ = {host_begin, host_size, true};
    std::string_view after = rest.substr(host_size);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      const std::string_view digits = after.substr(1);
      if (!digits.empty()) {
        uint32_t port = 0;
        for (char c : digits) {
          if (!is_digit(c)) return std::nullopt;
          port = port * 10 + static_cast<uint32_t>(c - '0');
          // Checking after each digit keeps the sum small: at most 65535 * 10 + 9, so even a very
          // long run of digits cannot overflow.
          if (port > 65535) return std::nullopt;
        }
        url.port_ = static_cast<uint16_t>(port);
      }
    }
    pos = end;
  }

  // Path, query, fragment.
  size_t path_end = s.find_first_of("?#", pos);
  if (path_end == std::string_view::npos) path_end = s.size();
  url.path_ = {pos, path_end - pos, true};
  const std::string_view path = url.view(url.path_);
  if (!only(path, ":@/")) return std::nullopt;
  if (!url.scheme_.present && !url.host_.present) {
    // A relative path may not carry ":" in its first segment (it would read as a scheme).
    const std::string_view first = path.substr(0, path.find('/'));
    // "1a:b" is rejected here, since a scheme cannot start with a digit, while "a/b:c" passes.
    if (first.find(':') != std::string_view::npos) return std::nullopt;
  }
  pos = path_end;
  if (pos < s.size() && s[pos] == '?') {
    // Only "#" ends the query, so further question marks belong to it.
    size_t end = s.find('#', pos + 1);
    if (end == std::string_view::npos) end = s.size();
    url.query_ = {pos + 1, end - pos - 1, true};
    if (!only(url.view(url.query_), ":@/?")) return std::nullopt;
    pos = end;
  }
  if (pos < s.size() && s[pos] == '#') {
    url.fragment_ = {pos + 1, s.size() - pos - 1, true};
    if (!only(url.view(url.fragment_), ":@/?")) return std::nullopt;
  }
  return url;
}

// No query gives nullopt, while a bare "?" gives an empty list. Cutting happens before decoding,
// so an escaped "%26" does not split an item. "a=1&&b" gives three items: "a" with value "1", one
// with an empty name, and "b" without a value.
std::optional<std::vector<QueryItem>> Url::query_items() const {
  if (!query_.present) return std::nullopt;
  std::vector<QueryItem> items;
  const std::string_view q = view(query_);
  if (q.empty()) return items;
  size_t start = 0;
  while (true) {
    size_t amp = q.find('&', start);
    const std::string_view item = q.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // Only the first "=" separates, so "a=b=c" has the value "b=c".
    const size_t eq = item.find('=');
    QueryItem qi;
    qi.name = percent_decode(item.substr(0, eq)).value_or(std::string());
    if (eq != std::string_view::npos) qi.value = percent_decode(item.substr(eq + 1)).value_or(std::string());
    items.push_back(std::move(qi));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return items;
}

// Repeats the escape checks of parse because it also accepts text that was never parsed. A plus
// sign stays a plus sign, and the decoded bytes need not be valid UTF-8.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    if (!is_hex(text[i + 1]) || !is_hex(text[i + 2])) return std::nullopt;
    // "%41" gives 4 * 16 + 1 = 65, the letter "A".
    out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
    i += 2;
  }
  return out;
}

}  // namespace quillet
