// URLs: the one address type of the whole application.
//
// `Url::parse` reads an absolute or relative URI reference strictly by RFC 3986:
// no white space, no characters outside the URI character set (non-ASCII
// included), well-formed percent escapes, a port of at most 65535, and an IPv6
// literal that is a real IPv6 address. A text that breaks any of these is no URL.
//
// The parts are answered as written: nothing is lower-cased and nothing is
// percent-decoded, except the names and values of query items. The host of an
// IPv6 literal keeps its brackets ("[::1]"), so that "scheme://" + host + ":" +
// port always reads back as a URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

struct QueryItem {
  std::string name;                  // percent-decoded
  std::optional<std::string> value;  // percent-decoded; none when the item has no "="
  friend bool operator==(const QueryItem&, const QueryItem&) = default;
};

class Url {
 public:
  // None when `text` is empty or not a URI reference.
  static std::optional<Url> parse(std::string_view text);

  // The text exactly as parsed.
  const std::string& text() const { return text_; }

  // The scheme as written, without ":"; none for a relative reference.
  std::optional<std::string_view> scheme() const { return part(scheme_); }
  // Present when the URL has an authority ("//..."); may then be empty ("file:///x").
  std::optional<std::string_view> host() const { return part(host_); }
  // The explicit port; none when absent or empty ("http://h:/"). 0 is kept.
  std::optional<uint16_t> port() const { return port_; }
  // The user and password of the user information ("user:password@").
  std::optional<std::string_view> user() const { return part(user_); }
  std::optional<std::string_view> password() const { return part(password_); }
  // The path, possibly empty.
  std::string_view path() const { return view(path_); }
  // Present when the URL has a "?", even with nothing after it.
  std::optional<std::string_view> query() const { return part(query_); }
  // Present when the URL has a "#", even with nothing after it.
  std::optional<std::string_view> fragment() const { return part(fragment_); }

  // The query cut at "&" into items, each cut at its first "="; none without a query.
  // An empty query gives no items.
  std::optional<std::vector<QueryItem>> query_items() const;

  friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

 private:
  struct Range {
    size_t begin = 0;
    size_t size = 0;
    bool present = false;
  };
  std::string_view view(Range r) const { return std::string_view(text_).substr(r.begin, r.size); }
  std::optional<std::string_view> part(Range r) const {
    if (!r.present) return std::nullopt;
    return view(r);
  }

  std::string text_;
  Range scheme_, user_, password_, host_, path_, query_, fragment_;
  std::optional<uint16_t> port_;
};

// Decodes %XX escapes; none when an escape is malformed.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace quillet
