// Verified downloads of speech model sets: one file after another, each checked against the
// catalogue's size and SHA-256 digest (computed as the bytes arrive) before it is put in
// place. Downloads that need the same file at once share one transfer; a removal cancels
// every download of what it removes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <utility>

#include "quillet/platform/digesting_file_writer.h"
#include "quillet/platform/executor.h"
#include "quillet/platform/http_client.h"
#include "quillet/sha256.h"
#include "quillet/speech/model_store.h"

namespace quillet {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTempSuffix = ".quillet-download";

void removeQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

bool isUnder(const fs::path& path, const fs::path& folder) {
  std::string inner = folder.lexically_normal().string();
  while (inner.size() > 1 && inner.back() == '/') inner.pop_back();
  const std::string outer = path.lexically_normal().string();
  return outer.size() > inner.size() && outer.compare(0, inner.size(), inner) == 0 && outer[inner.size()] == '/';
}

// A new file beside `dest`, named for it and for this transfer alone (".<name>.<random>
// .quillet-download"), so that no other transfer of the same file can touch it. Its
// descriptor, open for writing.
int openUniqueTemp(const fs::path& dest, fs::path& temp) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    char tag[17];
    std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(random()));
    temp = dest.parent_path() / ("." + dest.filename().string() + "." + tag + kTempSuffix);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return fd;
    if (errno != EEXIST || attempt == 8)
      throw fs::filesystem_error("Couldn't write the speech model", temp,
                                 std::error_code(errno, std::generic_category()));
  }
}

// Writes all of `bytes`; false (with errno set) when a write fails.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Whether `name` is a temporary file of a transfer of `dest`: this version's
// ".<name>.<16 hex digits>.quillet-download", or ".<name>.quillet-download", the one fixed
// name that earlier versions gave every transfer of the file.
bool isTempOf(const std::string& name, const fs::path& dest) {
  const std::string stem = "." + dest.filename().string();
  const std::size_t suffix = std::char_traits<char>::length(kTempSuffix);
  if (name.size() < stem.size() + suffix || !name.starts_with(stem) || !name.ends_with(kTempSuffix)) return false;
  const std::string_view tag = std::string_view(name).substr(stem.size(), name.size() - stem.size() - suffix);
  return tag.empty() || (tag.size() == 17 && tag[0] == '.' && std::all_of(tag.begin() + 1, tag.end(), [](char c) {
                           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
                         }));
}

// Deletes what transfers of `dest` that ended with their process left behind: temporary
// files that nothing has written to for longer than a live transfer may stay silent.
void removeAbandonedTemps(const fs::path& dest, std::chrono::nanoseconds silence) {
  const auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  for (fs::directory_iterator it(dest.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (!isTempOf(it->path().filename().string(), dest)) continue;
    std::error_code timeError;
    const auto written = fs::last_write_time(it->path(), timeError);
    if (!timeError && now - written > silence) removeQuietly(it->path());
  }
}

}  // namespace

std::optional<ModelStore::Stamp> ModelStore::stampOf(const fs::path& file) {
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto ns = [](const timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return Stamp{std::uint64_t(st.st_ino), std::int64_t(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

// One download call: registered with the store while it runs, so that a removal can find
// and cancel it. Its stop follows the caller's.
struct ModelStore::Running {
  Running(ModelStore& store, const std::vector<Item>& items, std::stop_token caller)
      : store(store), caller(caller) {
    for (const auto& item : items) dests.push_back(item.dest);
    std::lock_guard g(store.runningLock_);
    if (caller.stop_possible() && std::find(store.revoked_.begin(), store.revoked_.end(), caller) != store.revoked_.end())
      throw DownloadCancelled();
    store.running_.push_back(this);
    follow.emplace(caller, [this] { stop.request_stop(); });
  }
  ~Running() {
    std::lock_guard g(store.runningLock_);
    std::erase(store.running_, this);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  std::stop_token token() const { return stop.get_token(); }
  void throwIfCancelled() const {
    if (stop.stop_requested()) throw DownloadCancelled();
  }
  bool writesUnder(const fs::path& folder) const {
    return std::any_of(dests.begin(), dests.end(), [&](const fs::path& d) { return isUnder(d, folder); });
  }

  ModelStore& store;
  std::vector<fs::path> dests;
  std::stop_token caller;
  std::stop_source stop;
  std::optional<std::stop_callback<std::function<void()>>> follow;
};

// A transfer in progress; the downloads that wait for it watch its progress. Both members
// are guarded by runningLock_.
struct ModelStore::Flight {
  std::vector<const std::function<void(std::int64_t)>*> watchers;
  std::int64_t received = 0;  // as last reported
};

void ModelStore::cancelDownloadsIn(const fs::path& folder) {
  std::lock_guard g(runningLock_);
  std::erase_if(revoked_, [](const std::stop_token& t) { return t.stop_requested(); });
  for (Running* run : running_) {
    if (!run->writesUnder(folder)) continue;
    run->stop.request_stop();
    // The caller's task stays cancelled: a later attempt of that same task (an engine that
    // falls back to fewer sets after a failure) downloads nothing again.
    if (run->caller.stop_possible()) revoked_.push_back(run->caller);
  }
  std::erase_if(verified_, [&](const auto& entry) { return isUnder(entry.first, folder); });
}

void ModelStore::download(const std::string& id, const std::string& base, Progress onProgress, std::stop_token stop) {
  const ModelSet& small = config_.bundledSets.empty() ? SpeechModels::small() : config_.bundledSets.front();
  if (id == ParakeetVariant::v2().id) {
    if (config_.setParakeetRemoved) config_.setParakeetRemoved(false);
    downloadAccurate(config_.accurateSets, base, std::move(onProgress), stop);
  } else if (id == small.id) {
    download(config_.bundledSets, base, std::move(onProgress), stop);
  } else {
    throw LibraryError::unknownModel();
  }
}

void ModelStore::download(const std::vector<ModelSet>& sets, const std::string& base, Progress onProgress,
                          std::stop_token stop) {
  std::vector<Item> items;
  for (const auto& set : sets) {
    if (isBundled(set)) continue;  // a built-in set is never downloaded
    for (const auto& file : set.files) {
      auto url = SpeechModels::url(base, set, file);
      if (!url) throw StoreError::badBase();
      items.push_back(Item{url->text(), config_.root / set.dir / file.name, file, set.label});
    }
  }
  Running run(*this, items, stop);
  fetchIn(run, items, onProgress, std::vector<bool>(items.size(), false));
}

void ModelStore::downloadAccurate(const std::vector<AccurateModelSet>& sets, const std::string& base,
                                  Progress onProgress, std::stop_token stop) {
  std::vector<Item> items;
  std::vector<bool> vouched;  // by the set's revision marker, written once the set was verified
  for (const auto& set : sets) {
    const fs::path dir = config_.accurateRoot / set.folder;
    std::error_code ec;
    const bool marked = set.revision_marker && fs::is_regular_file(dir / AccurateModels::marker, ec) &&
                        fileSize(dir / AccurateModels::marker) == std::int64_t(set.revision_marker->size() + 1) &&
                        [&] {
                          std::ifstream in(dir / AccurateModels::marker, std::ios::binary);
                          return std::string(std::istreambuf_iterator<char>(in), {}) == *set.revision_marker + "\n";
                        }();
    for (const auto& file : set.files) {
      auto url = set.url(base, file);
      if (!url) throw StoreError::badBase();
      items.push_back(Item{url->text(), dir / file.name, file, std::string(ParakeetModels::label)});
      vouched.push_back(marked);
    }
  }
  Running run(*this, items, stop);
  fetchIn(run, items, onProgress, vouched);
  for (const auto& set : sets) {
    if (!set.revision_marker) continue;
    const fs::path dir = config_.accurateRoot / set.folder;
    const fs::path marker = dir / AccurateModels::marker;
    std::shared_lock g(placeLock_);
    run.throwIfCancelled();
    fs::create_directories(dir);
    fs::path temp;
    const int fd = openUniqueTemp(marker, temp);
    const bool written = writeAll(fd, *set.revision_marker + "\n");
    if (::close(fd) != 0 || !written) {
      removeQuietly(temp);
      throw fs::filesystem_error("Couldn't write the revision marker", marker,
                                 std::make_error_code(std::errc::io_error));
    }
    std::error_code ec;
    fs::rename(temp, marker, ec);
    if (ec) {
      removeQuietly(temp);
      throw fs::filesystem_error("Couldn't write the revision marker", marker, ec);
    }
  }
}

void ModelStore::fetch(const std::vector<Item>& items, const Progress& onProgress, std::stop_token stop) {
  Running run(*this, items, stop);
  fetchIn(run, items, onProgress, std::vector<bool>(items.size(), false));
}

bool ModelStore::knownGoodLocked(const Item& item) const {
  const auto it = verified_.find(item.dest);
  return it != verified_.end() && it->second.size == item.file.bytes && stampOf(item.dest) == it->second;
}

bool ModelStore::inPlace(const Item& item, bool vouched) {
  if (fileSize(item.dest) != item.file.bytes) return false;
  // A build that knows no digest for the file has only its size to go by: reading the file
  // could never confirm it, and taking it as missing would fail a complete set.
  if (vouched || item.file.sha256.empty()) return true;
  {
    std::lock_guard g(runningLock_);
    if (knownGoodLocked(item)) return true;
  }
  // Read once; while the file stays as it is, it is known good.
  const auto before = stampOf(item.dest);
  std::error_code ec;
  const auto digest = sha256_hex_of_file(item.dest, ec);
  if (!before || !digest || !item.file.matches(*digest)) return false;
  if (stampOf(item.dest) == before && before->size == item.file.bytes) {
    std::lock_guard g(runningLock_);
    verified_[item.dest] = *before;
  }
  return true;
}

void ModelStore::fetchIn(Running& run, const std::vector<Item>& items, const Progress& onProgress,
                         const std::vector<bool>& vouched) {
  std::vector<const Item*> pending;
  for (std::size_t i = 0; i < items.size(); ++i) {
    run.throwIfCancelled();
    if (!inPlace(items[i], vouched[i])) pending.push_back(&items[i]);
  }
  if (pending.empty()) return;
  // A file whose digest this build does not know could never be verified: refuse its model
  // before anything is fetched rather than after the transfer.
  for (const Item* item : pending)
    if (!obtainable(item->file, item->dest)) throw StoreError::notDownloadable(item->model);

  double total = 0;
  for (const Item* item : pending) total += static_cast<double>(item->file.bytes);
  log("Downloading " + std::to_string(pending.size()) + " speech model file(s), " +
      std::to_string(static_cast<std::int64_t>(total / 1'000'000.0)) + " MB");
  auto post = [&](double fraction) {
    if (onProgress && config_.main) config_.main->post([onProgress, fraction = std::min(fraction, 1.0)] { onProgress(fraction); });
  };
  double done = 0;
  for (const Item* item : pending) {
    run.throwIfCancelled();
    const std::function<void(std::int64_t)> onReceived = [&post, done, total](std::int64_t received) {
      post((static_cast<double>(received) + done) / total);
    };
    // Join a transfer of this file that another download runs, or run it.
    std::shared_ptr<Flight> mine;
    {
      std::unique_lock g(runningLock_);
      for (auto it = flights_.find(item->dest); it != flights_.end(); it = flights_.find(item->dest)) {
        const std::shared_ptr<Flight> other = it->second;
        other->watchers.push_back(&onReceived);
        onReceived(other->received);  // where the shared transfer stands
        flightEnded_.wait(g, run.token(), [&] {
          const auto now = flights_.find(item->dest);
          return now == flights_.end() || now->second != other;
        });
        std::erase(other->watchers, &onReceived);
        if (run.token().stop_requested()) throw DownloadCancelled();
      }
      // The transfer that ended may have put the file in place for us too.
      if (!knownGoodLocked(*item)) flights_[item->dest] = mine = std::make_shared<Flight>();
    }
    if (mine) {
      struct Land {
        ModelStore& store;
        const fs::path& dest;
        ~Land() {
          {
            std::lock_guard g(store.runningLock_);
            store.flights_.erase(dest);
          }
          store.flightEnded_.notify_all();
        }
      } land{*this, item->dest};
      fetchOne(*item, run, [&](std::int64_t received) {
        onReceived(received);
        std::lock_guard g(runningLock_);
        mine->received = received;
        for (const auto* watcher : mine->watchers) (*watcher)(received);
      });
    }
    done += static_cast<double>(item->file.bytes);
    post(done / total);
  }
  log("Speech models ready");
}

void ModelStore::fetchOne(const Item& item, Running& run, const std::function<void(std::int64_t)>& onReceived) {
  fs::path temp;
  int fd = -1;
  {
    std::shared_lock g(placeLock_);
    run.throwIfCancelled();
    fs::create_directories(item.dest.parent_path());
    removeAbandonedTemps(item.dest, config_.idleTimeout);
    fd = openUniqueTemp(item.dest, temp);
  }
  struct Close {
    int& fd;
    ~Close() {
      if (fd >= 0) ::close(fd);
    }
  } closeOnThrow{fd};
  auto discard = [&] {
    std::shared_lock g(placeLock_);
    removeQuietly(temp);
  };

  platform::HttpRequest request;
  request.url = item.url;
  request.headers.push_back({"User-Agent", config_.userAgent});
  request.maxBodyBytes = item.file.bytes;
  // The catalogue's base rules allow plain http only for this machine.
  request.schemes = platform::SchemePolicy::kHttpOrHttps;
  request.redirects = platform::RedirectPolicy::kFollowHttps;
  request.idleTimeout = config_.idleTimeout;
  request.totalTimeout = config_.totalTimeout;

  int status = 0;
  // Written in whole pieces as it arrives and hashed beside the transfer, from memory: the
  // file is never read back.
  Sha256 digest;
  platform::DigestingFileWriter writer(fd, [&digest](std::string_view piece) { digest.update(piece); });
  auto last = std::chrono::steady_clock::time_point::min();
  platform::HttpHandlers handlers;
  handlers.onHead = [&](const platform::HttpResponseHead& head) {
    status = head.status;
    return status == 200;
  };
  handlers.onBody = [&](std::string_view piece) { return writer.append(piece); };
  handlers.onProgress = [&](const platform::HttpProgress& p) {
    const auto now = std::chrono::steady_clock::now();
    if (last != std::chrono::steady_clock::time_point::min() && now - last <= std::chrono::milliseconds(200)) return;
    last = now;
    onReceived(p.received);
  };
  const platform::HttpResult result = config_.http->perform(request, handlers, run.token());
  // A transfer that failed is not worth the rest of its digest.
  const std::int64_t written = result.ok() ? writer.finish().written : writer.written();
  const bool writeFailed = static_cast<bool>(writer.error());
  const bool closed = ::close(std::exchange(fd, -1)) == 0;

  if (!result.ok() || !closed || writeFailed) {
    discard();
    using Code = platform::HttpError::Code;
    if (status != 0 && status != 200) throw StoreError::http(status);
    if (result.error.code() == Code::kCancelled) throw DownloadCancelled();
    // A body that runs past the catalogue size, or a connection that breaks off mid-file,
    // did not bring the file the catalogue describes.
    if (result.error.code() == Code::kTooLarge || (status == 200 && result.error.code() == Code::kNetwork))
      throw StoreError::mismatch(item.file.name);
    if (!closed || writeFailed)
      throw fs::filesystem_error("Couldn't write the speech model", temp,
                                 writeFailed ? writer.error() : std::make_error_code(std::errc::io_error));
    throw std::runtime_error("The speech model download failed: " + result.error.message());
  }
  if (written != item.file.bytes || !item.file.matches(digest.finish_hex())) {
    discard();
    throw StoreError::mismatch(item.file.name);
  }
  if (config_.beforePlacing) config_.beforePlacing(item.dest);
  std::shared_lock g(placeLock_);
  if (run.token().stop_requested()) {
    removeQuietly(temp);
    throw DownloadCancelled();
  }
  std::error_code ec;
  fs::rename(temp, item.dest, ec);
  if (ec) {
    removeQuietly(temp);
    throw fs::filesystem_error("Couldn't put the speech model in place", item.dest, ec);
  }
  if (const auto placed = stampOf(item.dest)) {
    std::lock_guard r(runningLock_);
    verified_[item.dest] = *placed;
  }
}

}  // namespace quillet
