// The queue side of log(): time stamp, terminal copy and the log file.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/platform/clock.h"

namespace quillet::audiokit {

// "yyyy-MM-dd HH:mm:ss.SSS" in the local time zone.
std::string formatTimeStamp(platform::Clock::WallTime when);

class LogWriter {
 public:
  struct Options {
    std::function<std::filesystem::path()> folder;  // empty path: no file at all
    std::function<std::string()> fileName;          // asked once, at the first file write
    bool stderrIsTerminal = false;
    std::function<void(std::string_view)> writeStderr;
    const platform::Clock* clock = nullptr;
  };

  // Above this size a log file is removed at the first write of a run.
  static constexpr uintmax_t kMaxSizeAtStart = 1'000'000;

  explicit LogWriter(Options options) : options_(std::move(options)) {}

  // Writes one line stamped now, or `when` it was logged. Not thread-safe: the log queue
  // is its only caller.
  void write(std::string_view message);
  void write(std::string_view message, platform::Clock::WallTime when);

 private:
  Options options_;
  std::optional<std::filesystem::path> file_;  // fixed at the first write
};

}  // namespace quillet::audiokit
