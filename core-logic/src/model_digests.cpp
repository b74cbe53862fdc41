/*
 * Turns the digest list embedded at build time into a map from file path to digest, parsed once on
 * the first lookup and then kept for the rest of the run. A line that doesn't fit the form costs
 * only its own entry, and a path listed twice keeps the later digest.
 */
#include "model_digests.h"

#include <cctype>

namespace quillet {
namespace {

// The build's digest list, empty unless the build was pointed at one.
constexpr std::string_view kBuiltInList =
#include "model_digests.inc"
    ;

bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::map<std::string, std::string, std::less<>> parse_digest_list(std::string_view text) {
  std::map<std::string, std::string, std::less<>> digests;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // 64 digits, a space and at least one path character make 66, so the fixed indexes below stay
    // in range.
    if (line.size() < 66) continue;
    std::string digest(line.substr(0, 64));
    bool hex = true;
    for (char& c : digest) {
      hex = hex && is_hex_digit(c);
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (!hex || line[64] != ' ') continue;
    std::string_view path = line.substr(65);
    if (!path.empty() && (path.front() == ' ' || path.front() == '*')) path.remove_prefix(1);
    if (path.substr(0, 2) == "./") path.remove_prefix(2);
    if (path.empty()) continue;
    digests[std::string(path)] = std::move(digest);
  }
  return digests;
}

std::string built_in_digest(std::string_view serverPath) {
  static const auto digests = parse_digest_list(kBuiltInList);
  auto found = digests.find(serverPath);
  return found == digests.end() ? std::string() : found->second;
}

}  // namespace quillet
