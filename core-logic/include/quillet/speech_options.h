#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/payload.h"

namespace quillet {

// One speech model offered to the page.
struct SpeechOption {
  std::string id;
  std::string label;
  std::string detail;
  std::int64_t bytes = 0;
  bool built_in = false;
  bool installed = false;
  bool available = false;
  std::optional<std::string> reason;
  bool preferred = false;
  bool operator==(const SpeechOption&) const = default;
};

// Rules that turn the offered options and the saved pick into the option in effect.
// Ids compare as exact text; options are looked at in list order.
namespace SpeechChoice {
std::optional<std::string> default_id(const std::vector<SpeechOption>& options);
std::optional<std::string> resolve(const std::optional<std::string>& saved,
                                   const std::vector<SpeechOption>& options);
std::optional<std::string> fallback(std::string_view id, const std::vector<SpeechOption>& options);
// {"models": [...], "choice": id}; "preferred" never reaches the page.
Object payload(const std::vector<SpeechOption>& options, const std::optional<std::string>& saved,
               const std::map<std::string, double, std::less<>>& downloading);
}  // namespace SpeechChoice

}  // namespace quillet
