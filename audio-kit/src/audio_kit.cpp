#include "quillet/audiokit/audio_kit.h"

#include <memory>
#include <mutex>
#include <sstream>

#include "log_internal.h"
#include "quillet/audiokit/origin_policy.h"

#ifndef QUILLET_HELPER_ORIGINS
#define QUILLET_HELPER_ORIGINS ""
#endif
#ifndef QUILLET_APP_VERSION
#define QUILLET_APP_VERSION ""
#endif

namespace quillet::audiokit {

namespace HelperInfo {

const std::string& version() {
  static const std::string value = *QUILLET_APP_VERSION ? QUILLET_APP_VERSION : "1.0.0";
  return value;
}

const std::vector<std::string>& builtInOrigins() {
  static const std::vector<std::string> origins = [] {
    std::vector<std::string> list;
    std::stringstream in(QUILLET_HELPER_ORIGINS);
    for (std::string item; std::getline(in, item, ',');)
      if (!item.empty()) list.push_back(item);
    return list;
  }();
  return origins;
}

}  // namespace HelperInfo

AudioKitConfig::AudioKitConfig(std::string appName, std::string logSubsystem, std::string logFileName,
                               std::optional<std::string> product, PortFunction port, OriginCheck isOriginAllowed)
    : appName(std::move(appName)),
      logSubsystem(std::move(logSubsystem)),
      logFileName(std::move(logFileName)),
      product(std::move(product)),
      port(std::move(port)),
      isOriginAllowed(std::move(isOriginAllowed)) {}

namespace {

AudioKitConfig kitDefault() {
  return AudioKitConfig(
      "Quillet Audio Helper", "com.quillet.audiohelper", "QuilletAudioHelper.log", std::nullopt,
      [] { return HelperInfo::defaultPort; },
      [](const std::optional<std::string>& origin) {
        return OriginPolicy::isAllowed(origin, HelperInfo::builtInOrigins());
      });
}

// The host assigns the configuration once before other threads use the kit; the lock only
// makes a late assignment safe, it is never contended. Both are never destroyed, so that
// the log queue can still read the configuration while the process exits.
std::mutex& configMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::unique_ptr<AudioKitConfig>& current() {
  static auto* config = new std::unique_ptr<AudioKitConfig>;
  return *config;
}

}  // namespace

AudioKitConfig AudioKit::config() {
  std::lock_guard lock(configMutex());
  if (!current()) current() = std::make_unique<AudioKitConfig>(kitDefault());
  return *current();
}

void AudioKit::setConfig(AudioKitConfig config) {
  {
    std::lock_guard lock(configMutex());
    current() = std::make_unique<AudioKitConfig>(std::move(config));
  }
  // Outside the lock: settling reads the configuration.
  settleLog();
}

}  // namespace quillet::audiokit
