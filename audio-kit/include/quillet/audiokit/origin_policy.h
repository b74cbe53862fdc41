// Which browser origins may talk to the helper server.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillet::audiokit {

class OriginPolicy {
 public:
  // Whether a request's Origin header value (absent when the request had none) is allowed
  // by one of `patterns`: an exact origin ("https://host" or "https://host:port") or a host
  // with any port ("https://host:*"). Patterns must already be canonical (normalizePattern).
  static bool isAllowed(const std::optional<std::string>& origin, const std::vector<std::string>& patterns);

  // The canonical form of a pattern a person typed, or nothing when it is not an http(s)
  // origin pattern.
  static std::optional<std::string> normalizePattern(const std::string& text);
};

}  // namespace quillet::audiokit
