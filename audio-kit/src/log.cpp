#include "quillet/audiokit/log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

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

void LogWriter::write(std::string_view message) {
  std::string line = formatTimeStamp(options_.clock->now());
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

struct LogState {
  std::mutex observerMu;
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
      [] { return AudioKit::config().logFileName; },
      ::isatty(2) != 0,
      [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
      },
      &platform::systemClock(),
  });
  return *w;
}

}  // namespace

void log(std::string_view message) {
  static const std::string subsystem = AudioKit::config().logSubsystem;
  platform::writeSystemLog(subsystem, message);
  {
    std::lock_guard lock(state().observerMu);
    if (state().observer) state().observer(message);
  }
  logQueue().async([line = std::string(message)] { writer().write(line); });
}

void flushLog() { (void)logQueue().sync([] {}); }

void setLogObserver(std::function<void(std::string_view)> observer) {
  std::lock_guard lock(state().observerMu);
  state().observer = std::move(observer);
}

}  // namespace quillet::audiokit
