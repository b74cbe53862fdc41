/*
 * Keeps settings in memory in two layers, stored values over registered defaults, and saves a
 * change by replacing the whole file. The file is read once, at construction; after that, memory
 * is what readers see. An update changes the maps, writes the file and then calls the observers of
 * the changed keys on the same thread. writeMu_ keeps whole updates in order, mu_ guards the maps
 * and is free during disk work, and observersMu_ guards the observer list; update and notify hold
 * none of the three while a callback runs.
 */
#include "quillet/platform/defaults_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "defaults_file.h"

namespace quillet::platform {

// Shared by the observer list, the Observation and any notify under way, so it outlives a cancel
// made from inside its own callback. `active` is atomic because notify also reads it without
// holding `mu`.
struct DefaultsStore::ObserverEntry {
  std::recursive_mutex mu;  // held while the callback runs; recursive so it may cancel itself
  std::atomic<bool> active{true};
  std::string key;
  std::function<void(std::string_view)> onChange;
};

namespace {

std::string errnoText(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// write may take just part of the text, so the loop goes on from `done`. On failure errno is left
// for the caller to report.
bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads at most `limit` + 1 bytes, so that a file past the limit is noticed without
// reading all of it. None with `why` set when the file exists but cannot be read;
// `missing` is set when there is no file at all.
std::optional<std::string> readFile(const std::filesystem::path& path, size_t limit, bool* missing,
                                    std::string* why) {
  *missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      *missing = true;
    } else {
      *why = errnoText("cannot open the file", errno);
    }
    return std::nullopt;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = errnoText("cannot read the file", errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so the text can pass the limit by at most one buffer before
    // reading stops. A file of exactly `limit` bytes is accepted.
    if (text.size() > limit) {
      *why = "the file is larger than " + std::to_string(limit) + " bytes";
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return text;
}

// One line for every left-out value, however many: the first few by name.
std::string leftOutLine(const std::filesystem::path& file, const std::vector<std::string>& leftOut) {
  constexpr size_t kNamed = 8;
  std::string line = "Preferences file " + file.string() + ": left out " + std::to_string(leftOut.size()) +
                     (leftOut.size() == 1 ? " value" : " values") + " of a kind this version does not read: ";
  for (size_t i = 0; i < leftOut.size() && i < kNamed; ++i) line += (i ? ", " : "") + leftOut[i];
  if (leftOut.size() > kNamed) line += ", and " + std::to_string(leftOut.size() - kNamed) + " more";
  return line + "; the other settings are read, and these are kept in the file";
}

}  // namespace

DefaultsStore::Observation& DefaultsStore::Observation::operator=(Observation&& other) noexcept {
  if (this != &other) {
    cancel();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

// Waits for a callback running on another thread; once this returns, no new call starts. The
// caller must therefore hold no lock that the callback needs, or the two wait for each other. The
// entry stays in the list until the next notify for its key.
void DefaultsStore::Observation::cancel() {
  if (!entry_) return;
  {
    std::lock_guard lock(entry_->mu);
    entry_->active = false;
  }
  // Done after the lock is released, since this may destroy the entry along with its mutex.
  entry_.reset();
}

DefaultsStore::DefaultsStore(std::filesystem::path file, Logger log) : file_(std::move(file)), log_(std::move(log)) {
  load();
}

DefaultsStore::~DefaultsStore() = default;

void DefaultsStore::load() {
  if (file_.empty()) return;
  bool missing = false;
  std::string why;
  auto text = readFile(file_, kMaxDefaultsFileBytes, &missing, &why);
  if (missing) return;
  if (text) {
    if (auto decoded = decodeDefaults(*text, &why)) {
      values_ = std::move(decoded->values);
      unread_ = std::move(decoded->unread);
      if (!decoded->leftOut.empty() && log_) log_(leftOutLine(file_, decoded->leftOut));
      return;
    }
  }
  // Keep the bad file for whoever wants to look at it; the next write makes a good one.
  std::filesystem::path aside = file_;
  // Appends to the name itself, so prefs.json becomes prefs.json.corrupt. The rename replaces a
  // file left there earlier.
  aside += ".corrupt";
  std::error_code ec;
  std::filesystem::rename(file_, aside, ec);
  if (log_) {
    std::string line = "Preferences file " + file_.string() + " could not be read (" + why + "); using defaults";
    line += ec ? ", and it could not be moved aside: " + ec.message() : "; kept aside as " + aside.string();
    log_(line);
  }
}

void DefaultsStore::registerDefaults(const std::map<std::string, DefaultsValue>& defaults) {
  std::unique_lock lock(mu_);
  for (const auto& [key, value] : defaults) defaults_.insert_or_assign(key, value);
}

template <typename T>
std::optional<T> DefaultsStore::typed(std::string_view key) const {
  std::shared_lock lock(mu_);
  // A stored value of another type is passed over, not converted: with "yes" stored and a default
  // of true, a bool lookup gives true. Likewise a stored integer does not answer a double lookup.
  for (const auto* map : {&values_, &defaults_}) {
    if (auto it = map->find(key); it != map->end()) {
      if (const T* v = std::get_if<T>(&it->second)) return *v;
    }
  }
  return std::nullopt;
}

std::optional<bool> DefaultsStore::boolValue(std::string_view key) const { return typed<bool>(key); }
std::optional<int64_t> DefaultsStore::intValue(std::string_view key) const { return typed<int64_t>(key); }
std::optional<double> DefaultsStore::doubleValue(std::string_view key) const { return typed<double>(key); }
std::optional<std::string> DefaultsStore::stringValue(std::string_view key) const { return typed<std::string>(key); }
std::optional<Date> DefaultsStore::dateValue(std::string_view key) const { return typed<Date>(key); }

std::optional<DefaultsValue> DefaultsStore::storedValue(std::string_view key) const {
  std::shared_lock lock(mu_);
  if (auto it = values_.find(key); it != values_.end()) return it->second;
  return std::nullopt;
}

Status DefaultsStore::update(const std::map<std::string, std::optional<DefaultsValue>>& changes) {
  Status status;
  {
    // Held through persist, so files are written in the order the maps changed; otherwise an older
    // text could replace a newer one.
    std::lock_guard write(writeMu_);
    std::string text;
    {
      std::unique_lock lock(mu_);
      for (const auto& [key, value] : changes) {
        // Needed for removal too: a kept unread value left here would be written back under the
        // removed key.
        unread_.erase(key);
        if (value) {
          values_.insert_or_assign(key, *value);
        } else {
          values_.erase(key);
        }
      }
      text = encodeDefaults(values_, unread_);
    }
    status = persist(text);
  }
  if (!status.ok() && log_) log_("Could not save preferences: " + status.message());
  // Runs even when saving failed, because memory has changed all the same. No store lock is held,
  // so a callback can read settings or call update; updating its own key calls it again, nested.
  for (const auto& change : changes) notify(change.first);
  return status;
}

Status DefaultsStore::persist(const std::string& text) {
  if (file_.empty()) return Status::failed("there is no settings folder (neither XDG_CONFIG_HOME nor HOME is set)");
  const std::filesystem::path folder = file_.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Status::failed("cannot create " + folder.string() + ": " + ec.message());

  // The new text goes to a temporary file in the same folder, since rename cannot cross file
  // systems, and the old file stays whole until the new one is synced. mkostemp fills in the X's
  // in place, so `tmpl` then holds the real name.
  std::string tmpl = (folder / ("." + file_.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Status::failed(errnoText(("cannot create a file in " + folder.string()).c_str(), errno));
  const bool written = writeAll(fd, text);
  // Saved at once, as the calls that follow may overwrite errno.
  const int write_errno = errno;
  const bool synced = written && ::fsync(fd) == 0;
  const int sync_errno = errno;
  const bool closed = ::close(fd) == 0;
  if (!written || !synced || !closed) {
    ::unlink(tmpl.c_str());
    return Status::failed(errnoText(("cannot write " + file_.string()).c_str(), !written ? write_errno : sync_errno));
  }
  if (::rename(tmpl.c_str(), file_.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return Status::failed(errnoText(("cannot replace " + file_.string()).c_str(), err));
  }
  // Make the rename itself durable.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return Status::success();
}

DefaultsStore::Observation DefaultsStore::observe(std::string key, std::function<void(std::string_view)> onChange) {
  auto entry = std::make_shared<ObserverEntry>();
  entry->key = key;
  entry->onChange = std::move(onChange);
  std::lock_guard lock(observersMu_);
  observers_.emplace(std::move(key), entry);
  return Observation(entry);
}

void DefaultsStore::notify(const std::string& key) {
  std::vector<std::shared_ptr<ObserverEntry>> targets;
  {
    std::lock_guard lock(observersMu_);
    auto [begin, end] = observers_.equal_range(key);
    for (auto it = begin; it != end;) {
      if (it->second->active) {
        targets.push_back(it->second);
        ++it;
      } else {
        // Cancelled entries are cleared out here, when their key next changes.
        it = observers_.erase(it);
      }
    }
  }
  for (const auto& entry : targets) {
    std::lock_guard entry_lock(entry->mu);
    // Checked again under the entry's lock, because it may have been cancelled since the list was
    // copied, for example by the callback of an earlier target.
    if (entry->active) entry->onChange(key);
  }
}

}  // namespace quillet::platform
