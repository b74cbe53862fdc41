// A strict parse of an absolute URL into the parts the origin rules look at.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillet::audiokit {

struct UrlParts {
  std::string scheme;
  bool hasAuthority = false;  // "//" followed the scheme
  bool hasUser = false;
  std::string host;
  std::optional<std::string> port;
  std::string path;
  bool hasQuery = false;
  bool hasFragment = false;
};

// Parses `text` after RFC 3986; nothing when it is not a well-formed absolute URL (no
// scheme, a character that URLs do not allow, a bad percent escape or a bad port).
std::optional<UrlParts> parseUrl(std::string_view text);

}  // namespace quillet::audiokit
