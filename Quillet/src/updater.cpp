/*
 * Starts update checks in builds that have a feed address and a key, and reports when the build
 * number has risen since the last run. start() does the work in order: it stops if the settings
 * are missing, reports the build change, then makes the controller. checkForUpdates() does nothing
 * until that controller exists, and onUpdated must be set before start() to hear the report.
 */
#include "quillet/updater.h"

#include <cstdint>

#include "quillet/preferences.h"

#ifndef QUILLET_UPDATE_FEED_URL
#define QUILLET_UPDATE_FEED_URL ""
#endif
#ifndef QUILLET_UPDATE_PUBLIC_KEY
#define QUILLET_UPDATE_PUBLIC_KEY ""
#endif

namespace quillet {

std::optional<int64_t> parse_build_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A sign alone is not a number.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read as a negative number so that the most negative value parses too.
  int64_t value = 0;
  for (char c : text) {
    const int digit = c - '0';
    // Tests the step before taking it. At -922337203685477580 a digit 8 still fits and gives
    // INT64_MIN exactly; a digit 9 makes the limit -922337203685477579, so the text is refused.
    if (value < (INT64_MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The positive counterpart of INT64_MIN doesn't fit in int64_t, so negating it would overflow.
  if (value == INT64_MIN) return std::nullopt;
  return -value;
}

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
  // Stored before the returns below, so a change is reported on one start only.
  defaults.set(pref::updaterLastRunBuild, config_.build);
  std::string from;
  if (previous) {
    const int64_t current = parse_build_number(config_.build).value_or(0);
    const auto before = parse_build_number(*previous);
    // From "41" to "42" goes on to the report; the same build, an older one or an unreadable
    // record ends here.
    if (!before || *before >= current) return;
    from = *previous;
  } else {
    // With no record, only the framework can tell an update from a first installation.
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
