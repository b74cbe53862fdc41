// Verified downloads of speech model sets: one file after another, each checked against the
// catalogue's size and SHA-256 digest before it is put in place.
#include <cstdio>
#include <fstream>

#include "quillet/model_store.h"
#include "quillet/platform/executor.h"
#include "quillet/platform/http_client.h"
#include "quillet/sha256.h"

namespace quillet {

namespace fs = std::filesystem;

namespace {

// Where a file is received before it is verified: beside its destination, so that putting
// it in place is a rename on one file system.
fs::path partialPath(const fs::path& dest) {
  // For example, v1/encoder.ort is received as v1/.encoder.ort.quillet-download.
  return dest.parent_path() / ("." + dest.filename().string() + ".quillet-download");
}

// Errors are dropped because this mostly runs while another failure is being reported, and that
// one must reach the caller. A file that does not exist is no error either.
void removeQuietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

// Maps an id to the sets it stands for. The small model's id brings all the bundled sets, not just
// its own. Runs on the calling thread until everything is in place, and reports failure or
// cancellation by throwing.
void ModelStore::download(const std::string& id, const std::string& base, Progress onProgress, std::stop_token stop) {
  const ModelSet& small = config_.bundledSets.empty() ? SpeechModels::small() : config_.bundledSets.front();
  if (id == ParakeetVariant::v2().id) {
    // Asking for the model again withdraws the earlier removal, even if the download then fails.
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
  // The whole list is built before any transfer, so a bad base fails with nothing fetched.
  std::vector<Item> items;
  for (const auto& set : sets) {
    if (isBundled(set)) continue;  // a built-in set is never downloaded
    for (const auto& file : set.files) {
      auto url = SpeechModels::url(base, set, file);
      if (!url) throw StoreError::badBase();
      items.push_back(Item{url->text(), config_.root / set.dir / file.name, file});
    }
  }
  fetch(items, onProgress, stop);
}

void ModelStore::downloadAccurate(const std::vector<AccurateModelSet>& sets, const std::string& base,
                                  Progress onProgress, std::stop_token stop) {
  std::vector<Item> items;
  for (const auto& set : sets) {
    for (const auto& file : set.files) {
      auto url = set.url(base, file);
      if (!url) throw StoreError::badBase();
      items.push_back(Item{url->text(), config_.accurateRoot / set.folder / file.name, file});
    }
  }
  fetch(items, onProgress, stop);
  // Markers come last: fetch throws unless all files are in place, so a new marker is written only
  // after a complete set.
  for (const auto& set : sets) {
    if (!set.revisionMarker) continue;
    const fs::path dir = config_.accurateRoot / set.folder;
    const fs::path marker = dir / AccurateModels::marker;
    std::lock_guard g(placeLock_);
    if (stop.stop_requested()) throw DownloadCancelled();
    fs::create_directories(dir);
    // Written under a temporary name and renamed, so a reader finds the old marker or the whole
    // new one, never half of it.
    const fs::path temp = partialPath(marker);
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << *set.revisionMarker << '\n';
      // Writes are buffered, so a full disk may show only at the flush; the stream is tested after
      // it.
      out.flush();
      if (!out) {
        removeQuietly(temp);
        throw fs::filesystem_error("Couldn't write the revision marker", marker,
                                   std::make_error_code(std::errc::io_error));
      }
    }
    std::error_code ec;
    fs::rename(temp, marker, ec);
    if (ec) {
      removeQuietly(temp);
      throw fs::filesystem_error("Couldn't write the revision marker", marker, ec);
    }
  }
}

// Fetches the files whose size on disk differs from the catalogue's. Files placed by an
// interrupted run are therefore kept, and a repeated call resumes at the first one still needed.
// With nothing pending it returns without logging or reporting progress.
void ModelStore::fetch(const std::vector<Item>& items, const Progress& onProgress, std::stop_token stop) {
  std::vector<const Item*> pending;
  for (const auto& item : items)
    if (fileSize(item.dest) != item.file.bytes) pending.push_back(&item);
  if (pending.empty()) return;
  // A file whose digest this build does not know could never be verified: refuse it before
  // anything is fetched rather than after the transfer.
  for (const Item* item : pending)
    if (item->file.sha256.empty()) throw StoreError::mismatch(item->file.name);

  // Progress is measured in bytes over the pending files alone. With files of 30 and 10 MB, half
  // of the first gives 15/40 = 0.375 and its end gives 0.75.
  double total = 0;
  for (const Item* item : pending) total += static_cast<double>(item->file.bytes);
  log("Downloading " + std::to_string(pending.size()) + " speech model file(s), " +
      std::to_string(static_cast<std::int64_t>(total / 1'000'000.0)) + " MB");
  double done = 0;
  for (const Item* item : pending) {
    if (stop.stop_requested()) throw DownloadCancelled();
    fetchOne(*item, done, total, onProgress, stop);
    done += static_cast<double>(item->file.bytes);
    // fetchOne limits how often it reports and may skip its last step, so the end of each file is
    // reported here. The callback is copied into the posted call, which can run after fetch has
    // returned.
    if (onProgress && config_.main) {
      const double fraction = std::min(done / total, 1.0);
      config_.main->post([onProgress, fraction] { onProgress(fraction); });
    }
  }
  log("Speech models ready");
}

// Receives one file under its temporary name, verifies it and renames it into place. Failures are
// thrown, and the partial file is removed first.
void ModelStore::fetchOne(const Item& item, double done, double total, const Progress& onProgress,
                          std::stop_token stop) {
  fs::create_directories(item.dest.parent_path());
  const fs::path temp = partialPath(item.dest);
  removeQuietly(temp);  // left by a run that was killed mid-transfer

  std::FILE* out = std::fopen(temp.c_str(), "wb");
  if (!out) throw fs::filesystem_error("Couldn't write the speech model", temp, std::error_code(errno, std::generic_category()));

  platform::HttpRequest request;
  request.url = item.url;
  request.headers.push_back({"User-Agent", config_.userAgent});
  // The catalogue size is also the limit, so an oversized body ends the transfer early instead of
  // filling the disk.
  request.maxBodyBytes = item.file.bytes;
  // The catalogue's base rules allow plain http only for this machine.
  request.schemes = platform::SchemePolicy::kHttpOrHttps;
  request.redirects = platform::RedirectPolicy::kFollowHttps;
  request.idleTimeout = config_.idleTimeout;
  request.totalTimeout = config_.totalTimeout;

  int status = 0;
  bool writeFailed = false;
  // The minimum time means that nothing has been reported yet. It is tested separately below
  // because subtracting it from now would overflow.
  auto last = std::chrono::steady_clock::time_point::min();
  platform::HttpHandlers handlers;
  // The status is kept outside the handler so that a refusal such as 404 can be reported with its
  // number after the transfer.
  handlers.onHead = [&](const platform::HttpResponseHead& head) {
    status = head.status;
    return status == 200;
  };
  handlers.onBody = [&](std::string_view piece) {
    if (std::fwrite(piece.data(), 1, piece.size(), out) != piece.size()) writeFailed = true;
    return !writeFailed;
  };
  handlers.onProgress = [&](const platform::HttpProgress& p) {
    if (!onProgress || !config_.main) return;
    const auto now = std::chrono::steady_clock::now();
    // The first report passes at once; later ones are dropped until more than 200 ms have gone by,
    // so the main loop is not flooded.
    if (last != std::chrono::steady_clock::time_point::min() && now - last <= std::chrono::milliseconds(200)) return;
    last = now;
    const double fraction = std::min((static_cast<double>(p.received) + done) / total, 1.0);
    config_.main->post([onProgress, fraction] { onProgress(fraction); });
  };
  const platform::HttpResult result = config_.http->perform(request, handlers, stop);
  // The file is closed before it is hashed or renamed, because buffered bytes reach it only then.
  // A failed close counts as a failed write.
  const bool closed = std::fclose(out) == 0;

  if (!result.ok() || !closed || writeFailed) {
    removeQuietly(temp);
    using Code = platform::HttpError::Code;
    // The status is examined first, since refusing a response in onHead also ends the transfer and
    // the HTTP status says more than the resulting error.
    if (status != 0 && status != 200) throw StoreError::http(status);
    if (result.error.code() == Code::kCancelled) throw DownloadCancelled();
    // A body that runs past the catalogue size, or a connection that breaks off mid-file,
    // did not bring the file the catalogue describes.
    if (result.error.code() == Code::kTooLarge || (status == 200 && result.error.code() == Code::kNetwork))
      throw StoreError::mismatch(item.file.name);
    if (!closed || writeFailed)
      throw fs::filesystem_error("Couldn't write the speech model", temp, std::make_error_code(std::errc::io_error));
    throw std::runtime_error("The speech model download failed: " + result.error.message());
  }

  std::error_code ec;
  const auto digest = sha256HexOfFile(temp, ec);
  if (!digest) {
    removeQuietly(temp);
    throw fs::filesystem_error("Couldn't read the downloaded speech model", temp, ec);
  }
  // This also catches a body that ended cleanly but was too short, or one of the right length with
  // different content.
  if (fileSize(temp) != item.file.bytes || !item.file.matches(*digest)) {
    removeQuietly(temp);
    throw StoreError::mismatch(item.file.name);
  }
  // The last stop check and the rename happen under one lock, so a stop requested before the check
  // leaves the destination untouched.
  std::lock_guard g(placeLock_);
  if (stop.stop_requested()) {
    removeQuietly(temp);
    throw DownloadCancelled();
  }
  // The rename replaces an older file of the wrong size in one step; until then that file stays
  // where it was.
  fs::rename(temp, item.dest, ec);
  if (ec) {
    removeQuietly(temp);
    throw fs::filesystem_error("Couldn't put the speech model in place", item.dest, ec);
  }
}

}  // namespace quillet
