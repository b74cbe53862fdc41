/*
 * Builds a suffix with its own leading space; an empty version becomes 0.0.0.
 */
#include "quillet/platform/web_engine.h"

namespace quillet::platform {

std::string applicationUserAgentSuffix(std::string_view version) {
  return " QuilletDesktop/" + std::string(version.empty() ? "0.0.0" : version) + " (macos)";
}

}  // namespace quillet::platform
