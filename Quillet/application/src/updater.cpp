/*
 * Reports a build change since the last run, then hands update checks to a framework if one is
 * given. Without an https feed and a key, start() only logs a line. Otherwise it compares the
 * stored build with the running one before it makes the controller, which checkForUpdates needs:
 * until then that call does nothing.
 */
#include "quillet/application/updater.h"

#include <cstdint>

#include "quillet/base/preferences.h"
#include "quillet/text.h"

#ifndef QUILLET_UPDATE_FEED_URL
#define QUILLET_UPDATE_FEED_URL ""
#endif
#ifndef QUILLET_UPDATE_PUBLIC_KEY
#define QUILLET_UPDATE_PUBLIC_KEY ""
#endif

namespace quillet {

std::optional<int64_t> parseBuildNumber(std::string_view text) { return parse_whole_integer(text); }

Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {
  if (config_.version.empty()) config_.version = config_.build;
}

UpdaterConfig Updater::configFromBuild() {
  UpdaterConfig config;
  config.feedUrl = QUILLET_UPDATE_FEED_URL;
  config.publicKey = QUILLET_UPDATE_PUBLIC_KEY;
  config.build = Preferences::build();
  config.version = Preferences::version();
  return config;
}

bool Updater::isConfigured(std::string_view feedUrl, std::string_view publicKey) {
  return feedUrl.starts_with("https://") && !publicKey.empty();
}

void Updater::log(const std::string& line) const {
  if (config_.log) config_.log(line);
}

void Updater::start() {
  if (!isConfigured(config_.feedUrl, config_.publicKey)) {
    log(std::string("Updates are off in this build: set ") + kFeedSetting + " (an https:// address) and " +
        kKeySetting + " when building to turn them on");
    return;
  }
  reportBuildChange();
  controller_.reset();
  if (config_.framework) controller_ = config_.framework->makeController();
  if (!controller_) {
    log("No updater exists on Linux: Quillet does not check for updates");
    return;
  }
  controller_->checkInBackground();
}

void Updater::reportBuildChange() {
  if (!config_.defaults) return;
  platform::DefaultsStore& defaults = *config_.defaults;
  const std::optional<std::string> previous = defaults.stringValue(pref::updaterLastRunBuild);
  // Stored before the checks below can return, so a change is reported once: the next run of build
  // 240 finds 240.
  defaults.set(pref::updaterLastRunBuild, config_.build);
  std::string from;
  if (previous) {
    // From 231 to 240 is reported; the same or a lower build isn't. A current build that doesn't
    // parse, such as "2.4.0", counts as 0, so a stored 5 stays silent.
    const int64_t current = parseBuildNumber(config_.build).value_or(0);
    const auto before = parseBuildNumber(*previous);
    if (!before || *before >= current) return;
    from = *previous;
  } else {
    // Nothing stored is taken for a first launch unless the framework has run before.
    if (!config_.framework || !config_.framework->hasRunBefore()) return;
    from = kBeforeRecorded;
  }
  log("Updated to " + config_.version + " (" + config_.build + ") from build " + from);
  if (onUpdated) onUpdated(config_.version);
}

void Updater::checkForUpdates() {
  if (controller_) controller_->checkByUser();
}

}  // namespace quillet
