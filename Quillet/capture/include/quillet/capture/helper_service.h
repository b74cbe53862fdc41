// Decides when the loopback helper server hands system audio to browser pages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "quillet/audiokit/helper_server.h"
#include "quillet/audiokit/helper_status.h"
#include "quillet/base/preferences.h"
#include "quillet/platform/main_loop.h"

namespace quillet {

// The separate audio helper application ("com.quillet.audiohelper"), which serves browsers
// itself while it runs. Main thread only.
class StandaloneHelper {
 public:
  static constexpr const char* bundleId = "com.quillet.audiohelper";

  virtual ~StandaloneHelper() = default;
  virtual bool running() const = 0;
  // Where it is installed; none when it is not.
  virtual std::optional<std::filesystem::path> location() const = 0;

  // Called on the main loop when the helper starts and when it quits.
  std::function<void()> onLaunched;
  std::function<void()> onTerminated;
};

// No standalone helper exists on Linux: never installed, never running, never launched.
class NoStandaloneHelper final : public StandaloneHelper {
 public:
  bool running() const override { return false; }
  std::optional<std::filesystem::path> location() const override { return std::nullopt; }
};

// Runs the helper server while "serveBrowsers" is on and the standalone helper is not
// running, and keeps the server's last status. Main thread only.
class HelperService {
 public:
  using ServerFactory = std::function<std::unique_ptr<audiokit::HelperServer>()>;

  // `makeServer` empty: a HelperServer capturing through PulseAudio. `helper` must outlive
  // the service.
  HelperService(platform::MainLoop& main, Preferences& preferences, StandaloneHelper& helper,
                ServerFactory makeServer = {});
  ~HelperService();
  HelperService(const HelperService&) = delete;
  HelperService& operator=(const HelperService&) = delete;

  // Called after every change of status().
  std::function<void()> onChange;
  // Where diagnostics go; audiokit::log unless replaced.
  std::function<void(std::string_view)> log;

  // Serves browsers when allowed; stops serving when no longer allowed. Safe at any time.
  void start();
  // Stops serving and resets the status.
  void stop();
  // Offers once to remove the standalone helper. Only an installed helper could be
  // offered; none is ever found here, so nothing is shown and nothing is stored.
  void offerRemoval();

  std::optional<std::filesystem::path> standaloneHelperURL() const { return helper_.location(); }
  const audiokit::HelperStatus& status() const { return status_; }
  bool serving() const { return server_ != nullptr; }

 private:
  void shutdownServer();

  Preferences& preferences_;
  StandaloneHelper& helper_;
  ServerFactory makeServer_;
  std::unique_ptr<audiokit::HelperServer> server_;
  uint64_t generation_ = 0;  // counts servers made; a report of an older one is stale
  audiokit::HelperStatus status_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace quillet
