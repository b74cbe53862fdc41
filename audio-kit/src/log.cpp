#include "quillet/audiokit/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "log_internal.h"
#include "log_writer.h"
#include "quillet/audiokit/audio_kit.h"
#include "quillet/platform/paths.h"
#include "quillet/platform/serial_queue.h"
#include "quillet/platform/system_log.h"

namespace quillet::audiokit {

std::string formatTimeStamp(platform::Clock::WallTime when) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm local{};
  localtime_r(&secs, &local);
  char text[40];
  const auto millis = static_cast<int>(ms - static_cast<long long>(secs) * 1000);
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, millis);
  return text;
}

void LogWriter::write(std::string_view message) { write(message, options_.clock->now()); }

void LogWriter::write(std::string_view message, platform::Clock::WallTime when) {
  std::string line = formatTimeStamp(when);
  line += ' ';
  line += message;
  line += '\n';
  if (options_.stderrIsTerminal && options_.writeStderr) options_.writeStderr(line);

  if (!file_) {
    // First file write of the run: fix the location and drop an oversized file. Every
    // file-system error is ignored: the line is then only lost from the file.
    const std::filesystem::path folder = options_.folder ? options_.folder() : std::filesystem::path();
    file_ = folder.empty() ? std::filesystem::path() : folder / options_.fileName();
    if (!file_->empty()) {
      std::error_code ec;
      std::filesystem::create_directories(folder, ec);
      const auto size = std::filesystem::file_size(*file_, ec);
      if (!ec && size > kMaxSizeAtStart) std::filesystem::remove(*file_, ec);
    }
  }
  if (file_->empty()) return;
  if (std::FILE* f = std::fopen(file_->c_str(), "ab")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

namespace {

// A line logged before the log knew whose it is.
struct HeldLine {
  std::string message;
  platform::Clock::WallTime when;
};

// Lines held for the host's configuration at most; a process that logs this much without
// configuring the kit never will, and its lines go to the kit default's log.
constexpr size_t kMaxHeldLines = 1000;

struct LogState {
  // Orders every line against the moment the log settles, and guards what follows.
  std::mutex mu;
  // The log's identity (system-log subsystem, file name) is fixed: the host assigned its
  // configuration, or the process ends (or holds too many lines) without one.
  bool settled = false;
  std::string subsystem;
  std::string fileName;
  std::vector<HeldLine> held;  // logged before that, oldest first
  pid_t exitHookOwner = 0;  // the process that set the exit hook (a forked child has no log queue)
  std::function<void(std::string_view)> observer;
};

LogState& state() {
  static auto* s = new LogState;  // never destroyed: logging works until the process ends
  return *s;
}

platform::SerialQueue& logQueue() {
  static auto* queue = new platform::SerialQueue("com.quillet.audiokit.log");
  return *queue;
}

LogWriter& writer() {
  static auto* w = new LogWriter(LogWriter::Options{
      platform::logsFolder,
      [] { return state().fileName; },  // set when the log settled, before the first write
      ::isatty(2) != 0,
      [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
      },
      &platform::systemClock(),
  });
  return *w;
}

// Fixes the log's identity from the configuration in force and writes the held lines, in
// order, before any later one (the caller holds the state's lock).
void settleLocked(LogState& s) {
  if (s.settled) return;
  s.settled = true;
  const AudioKitConfig config = AudioKit::config();
  s.subsystem = config.logSubsystem;
  s.fileName = config.logFileName;
  for (HeldLine& line : s.held) {
    platform::writeSystemLog(s.subsystem, line.message);
    logQueue().async([line = std::move(line)] { writer().write(line.message, line.when); });
  }
  s.held.clear();
  s.held.shrink_to_fit();
}

void writeHeldLinesAtExit() {
  pid_t owner = 0;
  {
    std::lock_guard lock(state().mu);
    owner = state().exitHookOwner;
  }
  if (::getpid() == owner) flushLog();
}

}  // namespace

void log(std::string_view message) {
  LogState& s = state();
  {
    std::lock_guard lock(s.mu);
    if (s.observer) s.observer(message);
    if (!s.settled) {
      s.held.push_back({std::string(message), platform::systemClock().now()});
      if (s.exitHookOwner == 0) {
        s.exitHookOwner = ::getpid();
        std::atexit(writeHeldLinesAtExit);  // a process that never configures the kit keeps its lines
      }
      if (s.held.size() >= kMaxHeldLines) settleLocked(s);
      return;
    }
  }
  // Once settled, the subsystem never changes, and every held line is already queued.
  platform::writeSystemLog(s.subsystem, message);
  logQueue().async([line = std::string(message)] { writer().write(line); });
}

void settleLog() {
  std::lock_guard lock(state().mu);
  settleLocked(state());
}

void flushLog() {
  settleLog();
  (void)logQueue().sync([] {});
}

void setLogObserver(std::function<void(std::string_view)> observer) {
  std::lock_guard lock(state().mu);
  state().observer = std::move(observer);
}

}  // namespace quillet::audiokit
