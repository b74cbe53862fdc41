/*
 * Converts a list of message handlers to and from text of the form "name=cap;name=cap". Both
 * directions apply the same rules for names, duplicates and caps, and refuse the whole list on the
 * first violation, so whatever encodeHandlers produces can be read by decodeHandlers. An empty
 * list and an empty text correspond to each other.
 */
#include "quillet/platform/message_handlers.h"

#include <charconv>
#include <set>

namespace quillet::platform {

namespace {
constexpr size_t kMaxNameCharacters = 64;
// Exclusive limit: 281474976710655 is the largest cap accepted.
constexpr uint64_t kCapLimit = uint64_t{1} << 48;
}  // namespace

bool isValidHandlerName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameCharacters) return false;
  for (char c : name) {
    // The permitted characters exclude ';' and '=', so a name cannot break the list's separators.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> encodeHandlers(const std::vector<MessageHandlerSpec>& handlers) {
  std::string out;
  std::set<std::string_view> seen;
  for (const auto& h : handlers) {
    if (!isValidHandlerName(h.name) || !seen.insert(h.name).second || h.maxBodyBytes >= kCapLimit) {
      return std::nullopt;
    }
    if (!out.empty()) out += ';';
    out += h.name;
    out += '=';
    out += std::to_string(h.maxBodyBytes);
  }
  return out;
}

std::optional<std::vector<MessageHandlerSpec>> decodeHandlers(std::string_view text) {
  std::vector<MessageHandlerSpec> out;
  std::set<std::string, std::less<>> seen;
  while (!text.empty()) {
    size_t end = text.find(';');
    std::string_view item = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // For "a=1;" the rest is empty although a separator was found; the loop would otherwise end
    // and accept it.
    if (end != std::string_view::npos && text.empty()) return std::nullopt;  // trailing ";"
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = item.substr(0, eq);
    std::string_view cap = item.substr(eq + 1);
    uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(cap.data(), cap.data() + cap.size(), value);
    // Requires the whole cap to be digits: "1x" stops before the x, and "-1" does not parse as
    // unsigned.
    if (cap.empty() || ec != std::errc() || ptr != cap.data() + cap.size() || value >= kCapLimit) {
      return std::nullopt;
    }
    if (!isValidHandlerName(name) || !seen.emplace(name).second) return std::nullopt;
    out.push_back({std::string(name), static_cast<size_t>(value)});
  }
  return out;
}

}  // namespace quillet::platform
