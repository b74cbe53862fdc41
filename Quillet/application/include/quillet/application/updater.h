// Keeping the application current: whether this build is set up for updates, the start of
// the update framework's background checks, and the report of a build change since the
// previous run. Main thread only.
//
// No update framework ships for Linux: a build is "configured" only when both build
// settings (QUILLET_UPDATE_FEED_URL, QUILLET_UPDATE_PUBLIC_KEY) are given, and even then no
// controller exists, so nothing is ever checked or installed; the build-change report runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/base/log_function.h"
#include "quillet/platform/defaults_store.h"

namespace quillet {

// The software-update framework behind the updater.
class UpdateFramework {
 public:
  // The framework's standard controller, created already started.
  class Controller {
   public:
    virtual ~Controller() = default;
    virtual void checkInBackground() = 0;  // silent
    virtual void checkByUser() = 0;        // with the framework's own windows
    virtual bool canCheckNow() const = 0;
  };

  virtual ~UpdateFramework() = default;
  // The framework's own mark that it has run on this machine before.
  virtual bool hasRunBefore() const = 0;
  virtual std::unique_ptr<Controller> makeController() = 0;
};

struct UpdaterConfig {
  std::string feedUrl;    // the build setting QUILLET_UPDATE_FEED_URL
  std::string publicKey;  // the build setting QUILLET_UPDATE_PUBLIC_KEY
  std::string build;      // this copy's build number text
  std::string version;    // the version shown to the user; `build` when empty
  UpdateFramework* framework = nullptr;  // none ships on Linux
  platform::DefaultsStore* defaults = nullptr;  // "updaterLastRunBuild"
  LogLineFunction log;
};

// A decimal 64-bit signed number: an optional "+" or "-", then digits only. None for empty
// text, any other character, or a number out of range.
std::optional<int64_t> parseBuildNumber(std::string_view text);

class Updater {
 public:
  static constexpr const char* kFeedSetting = "QUILLET_UPDATE_FEED_URL";
  static constexpr const char* kKeySetting = "QUILLET_UPDATE_PUBLIC_KEY";
  static constexpr const char* kBeforeRecorded = "before 1.0.7";

  explicit Updater(UpdaterConfig config);
  // The application's updater, from the build's settings.
  static UpdaterConfig configFromBuild();

  // Configured exactly when the feed address begins with "https://" and the key is not empty.
  static bool isConfigured(std::string_view feedUrl, std::string_view publicKey);

  // Called with the new version when a build change is reported.
  std::function<void(const std::string& version)> onUpdated;

  // Once, after launch: logs that updates are off when not configured; otherwise reports a
  // build change and starts the framework's controller with a background check.
  void start();
  // Compares the stored build with this one, stores this one, and reports an update.
  void reportBuildChange();

  // The started controller; none when updates are off or no framework exists.
  UpdateFramework::Controller* controller() const { return controller_.get(); }
  // Whether the menu's "Check for Updates…" may run now.
  bool canCheckForUpdates() const { return controller_ && controller_->canCheckNow(); }
  void checkForUpdates();

 private:
  void log(const std::string& line) const;

  UpdaterConfig config_;
  std::unique_ptr<UpdateFramework::Controller> controller_;
};

}  // namespace quillet
