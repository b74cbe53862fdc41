/*
 * Builds the application's folders from the XDG variables, falling back to folders under $HOME. It
 * only computes paths and creates nothing.
 */
#include "quillet/platform/paths.h"

#include <cstdlib>

namespace quillet::platform {
namespace {

// $variable when it is an absolute path, else $HOME/fallback; empty when neither is set.
std::filesystem::path baseFolder(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  if (value && *value == '/') return std::filesystem::path(value);
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / fallback;
  return {};
}

std::filesystem::path appFolder(const char* variable, const char* fallback) {
  auto base = baseFolder(variable, fallback);
  // Without this check, an empty base would turn into the relative path "Quillet".
  if (base.empty()) return base;
  return base / "Quillet";
}

}  // namespace

std::filesystem::path logsFolder() { return appFolder("XDG_STATE_HOME", ".local/state"); }
std::filesystem::path dataFolder() { return appFolder("XDG_DATA_HOME", ".local/share"); }
// Returns the shared cache base without the "Quillet" part, unlike the other three.
std::filesystem::path cacheFolder() { return baseFolder("XDG_CACHE_HOME", ".cache"); }
std::filesystem::path configFolder() { return appFolder("XDG_CONFIG_HOME", ".config"); }

}  // namespace quillet::platform
