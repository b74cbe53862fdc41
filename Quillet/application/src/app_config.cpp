#include "quillet/application/app_config.h"

#include <algorithm>

#include "quillet/audiokit/origin_policy.h"
#include "quillet/base/preferences.h"
#include "quillet/platform/login_item.h"
#include "quillet/platform/paths.h"

namespace quillet {

AppConfig AppConfig::fromBuild() {
  const auto& server = Preferences::serverURL();
  const auto cache = platform::cacheFolder() / "Quillet";
  return AppConfig{
      server,
      Preferences::appOrigin(),
      Preferences::supportFolder(),
      Preferences::supportFolder() / "WebData",
      cache / "WebCache",
      Preferences::version(),
      Preferences::build(),
  };
}

LaunchArguments takeLaunchArguments(std::vector<std::string>& args) {
  LaunchArguments out;
  if (args.empty()) return out;
  auto own = [&out](const std::string& arg) {
    if (arg == "--background") {
      out.background = true;
      return true;
    }
    // The login entry's mark: start-up reads it from the process's own arguments.
    return arg == "--no-install" || arg == platform::kLoginItemArgument;
  };
  // argv[0] is the program; "--" ends the options, and what follows it is left alone.
  auto end = std::find(args.begin() + 1, args.end(), std::string("--"));
  auto kept = std::remove_if(args.begin() + 1, end, own);
  args.erase(kept, end);
  return out;
}

audiokit::AudioKitConfig appAudioKitConfig(const Preferences& prefs) {
  const auto* p = &prefs;
  return audiokit::AudioKitConfig(
      "Quillet", "com.quillet.desktop", "Quillet.log", std::string("desktop"),
      [p] { return static_cast<uint16_t>(p->helperPort()); },
      [](const std::optional<std::string>& origin) {
        return audiokit::OriginPolicy::isAllowed(origin, audiokit::HelperInfo::builtInOrigins());
      });
}

std::string startLine(const AppConfig& config) {
  return "Quillet " + config.version + " (" + config.build + ") starting; server " + config.serverUrl.text();
}

}  // namespace quillet
