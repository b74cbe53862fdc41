#include "quillet/application/app_config.h"

#include "quillet/audiokit/origin_policy.h"
#include "quillet/base/preferences.h"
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

audiokit::AudioKitConfig appAudioKitConfig() {
  return audiokit::AudioKitConfig(
      "Quillet", "com.quillet.desktop", "Quillet.log", std::string("desktop"),
      // The preferences are read when the port is first asked for, not when the kit is
      // configured (which comes before anything touches the user's folders).
      [] { return static_cast<uint16_t>(Preferences::shared().helperPort()); },
      [](const std::optional<std::string>& origin) {
        return audiokit::OriginPolicy::isAllowed(origin, audiokit::HelperInfo::builtInOrigins());
      });
}

std::string startLine(const AppConfig& config) {
  return "Quillet " + config.version + " (" + config.build + ") starting; server " + config.serverUrl.text();
}

}  // namespace quillet
