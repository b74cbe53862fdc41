#include "quillet/platform/paths.h"

#include <cstdlib>

namespace quillet::platform {

std::filesystem::path logsFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state && *state == '/') return std::filesystem::path(state) / "Quillet";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".local" / "state" / "Quillet";
  return {};
}

}  // namespace quillet::platform
