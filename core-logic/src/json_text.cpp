/*
 * Parses JSON without throwing; malformed text or a NUL byte yields a discarded value.
 */
#include "quillet/json_text.h"

namespace quillet {

nlohmann::json json_from_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace quillet
