#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "desktop_entry.h"
#include "quillet/platform/login_item.h"

namespace quillet::platform {
namespace {

namespace fs = std::filesystem;

std::string errnoText(int err) { return std::generic_category().message(err); }

// `path` with its control characters shown as '?', fit for one log line.
std::string printable(const std::string& path) {
  std::string out = path;
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

// Writes `text` to a new file beside `target` and renames it over `target`, so that a reader
// sees the old entry or the whole new one, never a part.
Status writeAtomically(const fs::path& target, const std::string& text) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Status::failed("Couldn't create " + target.parent_path().string() + ": " + ec.message());
  std::string tmp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Status::failed("Couldn't write in " + target.parent_path().string() + ": " + errnoText(errno));
  const char* p = text.data();
  size_t left = text.size();
  int err = 0;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (err == 0 && ::fchmod(fd, 0644) != 0) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    return Status::failed("Couldn't write " + target.string() + ": " + errnoText(err));
  }
  return Status::success();
}

}  // namespace

AutostartLoginItem::AutostartLoginItem(fs::path entryFile, fs::path executable)
    : entryFile_(std::move(entryFile)), executable_(std::move(executable)) {}

std::unique_ptr<AutostartLoginItem> AutostartLoginItem::forThisProcess() {
  fs::path config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  if (xdg && *xdg == '/') {
    config = xdg;
  } else if (home && *home) {
    config = fs::path(home) / ".config";
  }
  std::error_code ec;
  fs::path exe = fs::canonical("/proc/self/exe", ec);
  return std::make_unique<AutostartLoginItem>(config.empty() ? fs::path() : config / "autostart" / "quillet.desktop",
                                              ec ? fs::path() : exe);
}

LoginItemStatus AutostartLoginItem::status() const {
  if (entryFile_.empty()) return LoginItemStatus::notRegistered;
  std::ifstream in(entryFile_, std::ios::binary);
  if (!in) return LoginItemStatus::notRegistered;
  std::stringstream text;
  text << in.rdbuf();
  const std::string entry = text.str();
  if (desktopEntryValue(entry, "Hidden") == "true") return LoginItemStatus::notRegistered;
  if (desktopEntryValue(entry, "X-GNOME-Autostart-enabled") == "false") return LoginItemStatus::notRegistered;
  return LoginItemStatus::enabled;
}

Status AutostartLoginItem::registerItem() {
  if (entryFile_.empty()) return Status::failed("No configuration folder: neither XDG_CONFIG_HOME nor HOME is set");
  if (executable_.empty()) return Status::failed("The application's own executable could not be found");
  const std::string path = executable_.string();
  std::optional<std::string> program = quoteExecArgument(path);
  if (!program) {
    return Status::failed("The application's path can't be written in a desktop entry (a control character or "
                          "text that is not UTF-8): " + printable(path));
  }
  std::string exec = *program;
  if (path.find('%') != std::string::npos) {
    // GLib looks the program up before it expands field codes, so it would look for "%%"
    // in the path and refuse the entry; the shell starts such a path as an argument instead.
    exec = "/bin/sh -c " + *quoteExecArgument("exec \"$0\" \"$@\"") + " " + *program;
  }
  // TryExec: once the executable is gone (the package removed), the desktop skips the entry
  // instead of failing to start it at every login.
  const std::string text = "[Desktop Entry]\nType=Application\nName=Quillet\nTryExec=" + desktopEntryString(path) +
                           "\nExec=" + exec + " " + std::string(kLoginItemArgument) + "\n";
  return writeAtomically(entryFile_, text);
}

Status AutostartLoginItem::unregisterItem() {
  if (entryFile_.empty()) return Status::success();
  std::error_code ec;
  fs::remove(entryFile_, ec);
  if (ec) return Status::failed("Couldn't remove " + entryFile_.string() + ": " + ec.message());
  return Status::success();
}

}  // namespace quillet::platform
