/*
 * Answers which speech model sets are on disk, which folder to load them from and whether they
 * could be downloaded, and deletes the ones no longer wanted. Presence is judged by file size
 * against the catalogue, so no content is read here. A built-in copy takes precedence over a
 * downloaded one; its answer is cached under cacheLock_, while downloaded files are looked up
 * again on each call. Removal cancels downloads first and then deletes under placeLock_, and
 * sweepLock_ guards the thread that clears unused folders.
 */
#include "quillet/speech/model_store.h"

#include <system_error>

#include "quillet/platform/http_client.h"

namespace quillet {

namespace fs = std::filesystem;

ModelStore::ModelStore(ModelStoreConfig config) : config_(std::move(config)) {}

// The sweep thread runs removeUnused on this object, so it has to end before the members it reads
// are destroyed.
ModelStore::~ModelStore() {
  std::lock_guard g(sweepLock_);
  if (sweep_.joinable()) sweep_.join();
}

void ModelStore::log(const std::string& line) const {
  if (config_.log) config_.log(line);
}

// A missing path, a directory and a failed lookup all give -1 instead of throwing, so callers can
// compare the result with a catalogue size without a separate existence check.
std::int64_t ModelStore::fileSize(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return -1;
  const auto size = fs::file_size(file, ec);
  return ec ? -1 : static_cast<std::int64_t>(size);
}

// Stops at the first file that is missing or differs by even one byte; a set that lists no files
// counts as complete.
bool ModelStore::isComplete(const ModelSet& set, const fs::path& folder) {
  for (const auto& f : set.files)
    if (fileSize(folder / f.name) != f.bytes) return false;
  return true;
}

// Best effort, for log lines: a folder that can't be opened counts as 0, and a file whose size
// can't be read is left out of the total.
std::int64_t ModelStore::directoryBytes(const fs::path& folder) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec), end;
  if (ec) return 0;
  std::int64_t total = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code sizeError;
    if (it->is_regular_file(sizeError)) {
      const auto size = it->file_size(sizeError);
      if (!sizeError) total += static_cast<std::int64_t>(size);
    }
  }
  return total;
}

// The caller holds cacheLock_. The first answer for an id, yes or no, stays for the life of the
// store, so files added to the bundle later go unnoticed.
bool ModelStore::isBundledLocked(const ModelSet& set) {
  if (auto it = bundledCache_.find(set.id); it != bundledCache_.end()) return it->second;
  const bool answer = config_.bundledRoot && isComplete(set, *config_.bundledRoot / set.dir);
  bundledCache_[set.id] = answer;
  return answer;
}

bool ModelStore::isBundled(const ModelSet& set) {
  std::lock_guard g(cacheLock_);
  return isBundledLocked(set);
}

bool ModelStore::hasBundledModels() {
  // Held across the whole loop, which is why the loop calls isBundledLocked: isBundled would try
  // to take the same lock again.
  std::lock_guard g(cacheLock_);
  for (const auto& set : config_.bundledSets)
    if (!isBundledLocked(set)) return false;
  return true;
}

bool ModelStore::isInstalled(const ModelSet& set) {
  return isBundled(set) || isComplete(set, config_.root / set.dir);
}

// Gives the download folder even when nothing is there yet, so a returned path doesn't mean that
// the set is installed.
fs::path ModelStore::folder(const ModelSet& set) {
  if (isBundled(set) && config_.bundledRoot) return *config_.bundledRoot / set.dir;
  return config_.root / set.dir;
}

bool ModelStore::isAccurateInstalled(const AccurateModelSet& set) const {
  const fs::path dir = config_.accurateRoot / set.folder;
  for (const auto& f : set.files)
    if (fileSize(dir / f.name) != f.bytes) return false;
  // Only the marker's existence counts here, not the revision written in it.
  if (!set.revision_marker) return true;
  std::error_code ec;
  return fs::exists(dir / AccurateModels::marker, ec);
}

std::vector<SpeechOption> ModelStore::speechOptions() {
  const auto& v2 = ParakeetVariant::v2();
  std::int64_t accurateBytes = 0;
  for (const auto& s : config_.accurateSets) accurateBytes += s.total_bytes();
  // Starts false for an empty list, which would otherwise pass the loop below and read as
  // installed.
  bool accurateInstalled = !config_.accurateSets.empty();
  for (const auto& s : config_.accurateSets) {
    if (!isAccurateInstalled(s)) {
      accurateInstalled = false;
      break;
    }
  }
  std::int64_t smallBytes = 0;
  for (const auto& s : config_.bundledSets) smallBytes += s.total_bytes();
  // The first set stands for the smaller model: its id, label and installed state are shown, while
  // the byte count sums all the sets.
  const ModelSet& small = config_.bundledSets.empty() ? SpeechModels::small() : config_.bundledSets.front();

  SpeechOption accurate{v2.id, std::string(ParakeetModels::label), v2.detail, accurateBytes, false,
                        accurateInstalled, false, "Not available on Linux.", true};
  SpeechOption smaller{small.id, small.label, "Larkspur small", smallBytes, isBundled(small), isInstalled(small),
                       true, std::nullopt, false};
  return {accurate, smaller};
}

bool ModelStore::obtainable(const ModelFile& file, const fs::path& dest) {
  // A file in place at its size is taken without reading it when no digest is known.
  return !file.sha256.empty() || fileSize(dest) == file.bytes;
}

bool ModelStore::canDownload(const std::string& id) {
  const ModelSet& small = config_.bundledSets.empty() ? SpeechModels::small() : config_.bundledSets.front();
  if (id == ParakeetVariant::v2().id) {
    for (const auto& set : config_.accurateSets)
      for (const auto& f : set.files)
        if (!obtainable(f, config_.accurateRoot / set.folder / f.name)) return false;
    return true;
  }
  if (id != small.id) return false;
  for (const auto& set : config_.bundledSets) {
    // A built-in set needs no download, so missing digests don't matter for it.
    if (isBundled(set)) continue;
    for (const auto& f : set.files)
      if (!obtainable(f, config_.root / set.dir / f.name)) return false;
  }
  return true;
}

// Downloads are cancelled before the delete, so that one still running doesn't put files back
// afterwards. Removing a model that isn't there succeeds; an unknown id throws.
void ModelStore::remove(const std::string& id) {
  const ModelSet& small = config_.bundledSets.empty() ? SpeechModels::small() : config_.bundledSets.front();
  if (id == ParakeetVariant::v2().id) {
    for (const auto& s : config_.accurateSets) cancelDownloadsIn(config_.accurateRoot / s.folder);
    {
      std::unique_lock g(placeLock_);
      for (const auto& s : config_.accurateSets) {
        const fs::path dir = config_.accurateRoot / s.folder;
        std::error_code ec;
        if (fs::exists(dir, ec)) {
          fs::remove_all(dir, ec);
          if (ec) throw fs::filesystem_error("Couldn't remove the speech model", dir, ec);
        }
      }
    }
    // Reached only if no deletion threw, and also when there was nothing to delete.
    if (config_.setParakeetRemoved) config_.setParakeetRemoved(true);
    return;
  }
  if (id == small.id) {
    cancelDownloadsIn(config_.root);
    std::unique_lock g(placeLock_);
    std::error_code ec;
    if (fs::exists(config_.root, ec)) {
      fs::remove_all(config_.root, ec);
      if (ec) throw fs::filesystem_error("Couldn't remove the speech model", config_.root, ec);
    }
    return;
  }
  throw LibraryError::unknownModel();
}

void ModelStore::removeUnused() {
  std::vector<fs::path> candidates{config_.root / "tiny-streaming-en"};
  // folder() picks the built-in copy, so a downloaded copy of the same set only takes up space.
  for (const auto& set : config_.bundledSets)
    if (isBundled(set)) candidates.push_back(config_.root / set.dir);
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (!fs::exists(candidate, ec)) continue;
    // "a/b/" has an empty last component: name the folder itself.
    const std::string name = candidate.has_filename() ? candidate.filename().string()
                                                      : candidate.parent_path().filename().string();
    // Measured before the folder goes, and rounded down: 1,999,999 bytes are logged as 1 MB.
    const std::int64_t megabytes = directoryBytes(candidate) / 1'000'000;
    fs::remove_all(candidate, ec);
    // A failure is logged and the loop goes on to the next folder.
    if (ec) {
      log("Couldn't remove " + name + ": " + ec.message());
    } else {
      log("Removed " + std::to_string(megabytes) + " MB of speech models nothing uses (" + name + ")");
    }
  }
}

void ModelStore::removeUnusedInBackground() {
  std::lock_guard g(sweepLock_);
  // Waits for an earlier sweep, so two never run at once; a second call can therefore block.
  if (sweep_.joinable()) sweep_.join();
  sweep_ = std::jthread([this] { removeUnused(); });
}

}  // namespace quillet
