/*
 * Fetches the files of a model that are not yet on disk, one after another, and puts each in place
 * only after its checks. A file's bytes go from the HTTP client's handlers through a 64 KiB buffer
 * into a ".part" file beside the destination, and into a running digest when a checksum is listed.
 * A ".part" left by an interrupted call is resumed with a range request. Size and digest are
 * checked before the rename, so the presence checks need only look for the final name. Errors
 * raised inside handlers are stored and rethrown once the transfer has returned.
 */
#include "larkspur/voice/asset_downloader.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "asset_manifest.h"
#include "file_digest.h"

namespace larkspur::voice {
namespace {

namespace fs = std::filesystem;
using quillet::platform::HttpError;

constexpr size_t kWriteSize = 65536;
// Progress is counted in bytes written, which grow in 64 KiB steps, so a report goes out after
// every fourth full buffer.
constexpr int64_t kReportEvery = 262144;
// Room of 8 MiB that must stay free beyond the announced body.
constexpr int64_t kSpaceMargin = 8388608;

// Names a file in error messages without its host or query: "/models/a.bin/?v=2" loses the query,
// then the trailing slash, and gives "a.bin". A URL with no path gives an empty string.
std::string lastComponent(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  const size_t scheme = path.find("://");
  // Starts looking behind "://", whose own slashes would otherwise be taken for the start of the
  // path.
  const size_t pathStart = path.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (pathStart == std::string::npos) return "";
  while (path.size() > pathStart + 1 && path.back() == '/') path.pop_back();
  return path.substr(path.rfind('/') + 1);
}

std::exception_ptr systemError(int error, const std::string& what) {
  return std::make_exception_ptr(std::system_error(error, std::generic_category(), what));
}

// The partial file being written: an open descriptor and a 64 KiB buffer.
class PartialFile {
 public:
  // The digest is borrowed and may be null; it has to outlive this object.
  PartialFile(fs::path path, FileDigest* digest) : path_(std::move(path)), digest_(digest) { buffer_.reserve(kWriteSize); }
  ~PartialFile() { close(); }

  // Opens for appending at the current end (creating the file).
  bool open() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return false;
    ::lseek(fd_, 0, SEEK_END);
    return true;
  }

  // Feeds what the file already holds to the digest; false when it cannot be read.
  bool digestExisting(int64_t length) {
    // A resumed file's checksum covers the old bytes too, so they must enter the digest before the
    // first new one does. Without a digest there is nothing to read.
    if (digest_ == nullptr || length == 0) return true;
    const int in = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    std::string chunk(1 << 20, '\0');
    int64_t left = length;
    bool ok = true;
    while (left > 0) {
      const ssize_t n = ::read(in, chunk.data(), size_t(std::min<int64_t>(left, int64_t(chunk.size()))));
      if (n < 0 && errno == EINTR) continue;
      // Reaching the end early counts as failure as well: the file is then shorter than the length
      // the resume was based on.
      if (n <= 0) {
        ok = false;
        break;
      }
      digest_->update(std::string_view(chunk.data(), size_t(n)));
      left -= n;
    }
    ::close(in);
    return ok;
  }

  // Appends; writes whole 64 KiB pieces as they fill. Returns bytes written to disk.
  size_t append(std::string_view bytes) {
    size_t written = 0;
    while (!bytes.empty()) {
      const size_t take = std::min(bytes.size(), kWriteSize - buffer_.size());
      buffer_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (buffer_.size() == kWriteSize) written += flush();
    }
    return written;
  }

  // Writes out whatever is buffered, going on after short writes and interrupted calls. The digest
  // gets the bytes only once all of them are written, so it sees them in file order and once each.
  // An empty buffer returns 0.
  size_t flush() {
    size_t done = 0;
    while (done < buffer_.size()) {
      const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), "write");
      done += size_t(n);
    }
    if (digest_) digest_->update(buffer_);
    buffer_.clear();
    return done;
  }

  // Does not flush: buffered bytes are dropped, and a later resume starts from what reached the
  // disk. Calling it again is harmless because the descriptor is reset.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void closeChecked() {
    const int fd = fd_;
    // Reset before closing, so that after a throw neither close() nor the destructor closes the
    // same descriptor number a second time.
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "close");
  }

 private:
  fs::path path_;
  FileDigest* digest_;
  int fd_ = -1;
  std::string buffer_;
};

// The index starts at 1, and count covers the files to fetch in this call, not the whole model.
// The file is held by reference, so the resolved list must outlive the job.
struct FileJob {
  const ResolvedFile& file;
  fs::path root;
  int64_t index;
  int64_t count;
};

}  // namespace

// Turns one file's bytes into progress over all files, giving each file an equal share whatever
// its size. Half of file 2 of 4 gives (1 + 0.5) / 4 = 0.375. With an unknown total of -1, the
// current file counts as 0.
void DownloadProgress::report(const std::function<void(double, const std::string&)>& handler) const {
  const double fileFraction = bytesTotal >= 1 ? double(bytesDownloaded) / double(bytesTotal) : 0;
  double overall = totalFiles > 0 ? (double(fileIndex - 1) + fileFraction) / double(totalFiles) : fileFraction;
  overall = std::clamp(overall, 0.0, 1.0);
  handler(overall, relativePath);
}

AssetDownloadError AssetDownloadError::httpStatus(int64_t code, std::string url) {
  // The message shows just the file name, while url_ keeps the complete address for the caller.
  AssetDownloadError e(Kind::httpStatus, "HTTP " + std::to_string(code) + " fetching " + lastComponent(url));
  e.code_ = code;
  e.url_ = std::move(url);
  return e;
}

AssetDownloadError AssetDownloadError::badResponse(std::string url) {
  AssetDownloadError e(Kind::badResponse, "Invalid response for " + lastComponent(url));
  e.url_ = std::move(url);
  return e;
}

AssetDownloadError AssetDownloadError::invalidManifest(std::string detail) {
  AssetDownloadError e(Kind::invalidManifest, "Invalid download manifest: " + detail);
  e.detail_ = std::move(detail);
  return e;
}

AssetDownloadError AssetDownloadError::insufficientSpace(int64_t needBytes, int64_t availableBytes, std::string url) {
  AssetDownloadError e(Kind::insufficientSpace, "Not enough disk space for " + lastComponent(url) + ": need " +
                                                    std::to_string(needBytes) + " bytes, " +
                                                    std::to_string(availableBytes) + " available");
  // code_ does double duty: here it holds the bytes needed, in httpStatus the status.
  e.code_ = needBytes;
  e.available_ = availableBytes;
  e.url_ = std::move(url);
  return e;
}

// The stored exception is rethrown here only to read its text. A null pointer, or something not
// derived from std::exception, leaves "Unknown error"; the pointer itself is kept for the caller.
AssetDownloadError AssetDownloadError::fileWrite(std::string path, std::exception_ptr underlying) {
  std::string inner = "Unknown error";
  try {
    if (underlying) std::rethrow_exception(underlying);
  } catch (const std::exception& x) {
    inner = x.what();
  } catch (...) {
  }
  AssetDownloadError e(Kind::fileWrite, "Failed to write " + path + ": " + inner);
  e.path_ = std::move(path);
  e.underlying_ = std::move(underlying);
  return e;
}

AssetDownloadError AssetDownloadError::cancelled() { return AssetDownloadError(Kind::cancelled, "Download cancelled"); }

AssetDownloadError AssetDownloadError::verificationFailed(std::string relativePath, std::string detail) {
  AssetDownloadError e(Kind::verificationFailed, "Downloaded " + relativePath + " does not match its manifest: " + detail);
  e.path_ = std::move(relativePath);
  e.detail_ = std::move(detail);
  return e;
}

std::optional<int64_t> volumeFreeSpace(const fs::path& folder) {
  struct statvfs st{};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  // Counts the blocks open to unprivileged processes, in fragment units. The product is formed
  // unsigned and capped, so a huge volume cannot turn into a negative number.
  const unsigned long long bytes = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
  return static_cast<int64_t>(std::min<unsigned long long>(bytes, std::numeric_limits<int64_t>::max()));
}

AssetDownloader::AssetDownloader() : AssetDownloader(Options{}) {}

AssetDownloader::AssetDownloader(Options options) : options_(std::move(options)) {
  // Unset options get working defaults here, so the download code can use the client, the space
  // check and the API without testing them.
  if (!options_.client) options_.client = quillet::platform::makeCurlHttpClient();
  if (!options_.freeSpace) options_.freeSpace = volumeFreeSpace;
  if (!options_.api) options_.api = LarkspurAPI::shared();
}

// Checks names only, not sizes or checksums, relying on downloads getting their final name after
// verification. An empty file list or any error while resolving it counts as not present.
bool AssetDownloader::isModelPresent(const fs::path& root, const ModelSpec& modelSpec) const {
  try {
    const auto files = resolveFiles(*options_.api, root.string(), modelSpec);
    if (files.empty()) return false;
    for (const auto& f : files) {
      std::error_code ec;
      if (!fs::exists(root / f.relativePath, ec)) return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

namespace {

// Downloads one file in three stages: prepare the request from what the partial file holds, let
// the handlers take the body, then sort out errors, verify and rename. The handlers capture locals
// by reference, so they must not run after perform() returns.
void downloadOne(const AssetDownloader::Options& options, const FileJob& job, const DownloadProgressHandler& onProgress,
                 std::stop_token stop) {
  const ResolvedFile& file = job.file;
  const fs::path destination = job.root / file.relativePath;
  const fs::path folder = destination.parent_path();
  {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw AssetDownloadError::fileWrite(folder.string(), std::make_exception_ptr(fs::filesystem_error("create folder", folder, ec)));
  }
  // Kept in the destination's folder so that the final rename stays within one directory.
  const fs::path partial = fs::path(destination.string() + ".part");
  std::error_code sizeError;
  const auto partialSize = fs::file_size(partial, sizeError);
  // A missing or unreadable partial file counts as 0 bytes, which makes this an ordinary full
  // download.
  const int64_t existing = sizeError ? 0 : int64_t(partialSize);

  quillet::platform::HttpRequest request;
  request.url = file.url;
  if (existing > 0) request.rangeFrom = existing;
  request.schemes = file.loopbackHttp ? quillet::platform::SchemePolicy::kHttpOrHttps
                                      : quillet::platform::SchemePolicy::kHttpsOnly;
  request.redirects = quillet::platform::RedirectPolicy::kFollowHttps;
  request.idleTimeout = options.idleTimeout;
  request.totalTimeout = options.totalTimeout;
  // Never more than the manifest's size: a longer body stops arriving there.
  request.maxBodyBytes = file.expectedSize >= 0 ? file.expectedSize : std::numeric_limits<int64_t>::max();

  // Declared before the writer that borrows it, and so destroyed after it.
  std::unique_ptr<FileDigest> digest = file.checksum.empty() ? nullptr : FileDigest::forType(file.checksumType);
  std::unique_ptr<PartialFile> out;
  std::exception_ptr failure;   // thrown by us inside a handler
  bool bodyStarted = false;     // the head was accepted: later errors keep the partial file
  int64_t written = 0, lastReported = 0, total = -1;
  int64_t received = 0;  // bytes of the file so far: the resumed part and the body
  auto report = [&](int64_t bytes) {
    if (onProgress) onProgress(DownloadProgress{file.relativePath, job.index, job.count, bytes, total});
  };

  quillet::platform::HttpHandlers handlers;
  handlers.onHead = [&](const quillet::platform::HttpResponseHead& head) {
    try {
      if (head.status < 200 || head.status > 299) {
        // A range the server cannot satisfy would fail every later call alike.
        if (head.status == 416 && existing > 0) {
          std::error_code ignored;
          fs::remove(partial, ignored);
        }
        failure = std::make_exception_ptr(AssetDownloadError::httpStatus(head.status, file.url));
        return false;
      }
      int64_t offset = 0;
      // Only a 206 continues the saved part. Any other success status carries the file from its
      // first byte, so the old part is removed, or the new body would be appended to it.
      if (existing >= 1 && head.status == 206) {
        offset = existing;
      } else {
        std::error_code ignored;
        fs::remove(partial, ignored);
      }
      // For a 206 the content length covers the remaining bytes alone: 300 saved and 700 announced
      // make a total of 1000.
      total = head.contentLength ? offset + *head.contentLength : file.expectedSize;
      // Fails before any body is stored. With 300 bytes saved, 600 announced and 1000 listed, the
      // sum of 900 cannot match; the partial file goes too, so the next call starts from zero.
      if (file.expectedSize >= 0 && head.contentLength && offset + *head.contentLength != file.expectedSize) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        failure = std::make_exception_ptr(AssetDownloadError::verificationFailed(
            file.relativePath, "the server announces " + std::to_string(offset + *head.contentLength) +
                                   " bytes, the manifest " + std::to_string(file.expectedSize)));
        return false;
      }
      if (head.contentLength && *head.contentLength > 0) {
        // Asked about the folder, which exists by now, while the partial file may not. If the free
        // space is unknown, the download goes ahead.
        const std::optional<int64_t> capacity = options.freeSpace(folder);
        if (capacity && *capacity > 0 && *capacity < *head.contentLength + kSpaceMargin) {
          failure = std::make_exception_ptr(
              AssetDownloadError::insufficientSpace(*head.contentLength, *capacity, file.url));
          return false;
        }
      }
      out = std::make_unique<PartialFile>(partial, digest.get());
      if (!out->open()) {
        failure = std::make_exception_ptr(AssetDownloadError::fileWrite(
            partial.string(), std::make_exception_ptr(AssetDownloadError::badResponse(file.url))));
        return false;
      }
      if (offset > 0 && !out->digestExisting(offset)) {
        failure = std::make_exception_ptr(AssetDownloadError::fileWrite(partial.string(), systemError(EIO, "read")));
        return false;
      }
      bodyStarted = true;
      // All three counters start at the resumed offset, so the later size check and the progress
      // reports refer to the whole file.
      written = lastReported = received = offset;
      report(offset);
      return true;
    } catch (...) {
      // Also catches what the free-space and progress callbacks throw; it is kept for after
      // perform() rather than thrown through the HTTP client.
      failure = std::current_exception();
      return false;
    }
  };
  handlers.onBody = [&](std::string_view piece) {
    if (stop.stop_requested()) return false;
    // Counted on arrival, ahead of written, so an oversized body is noticed before the piece that
    // crosses the limit is buffered.
    received += int64_t(piece.size());
    if (file.expectedSize >= 0 && received > file.expectedSize) {
      // Past the manifest's size: stop receiving; the file cannot be the one listed.
      out->close();
      std::error_code ignored;
      fs::remove(partial, ignored);
      failure = std::make_exception_ptr(AssetDownloadError::verificationFailed(
          file.relativePath, "the body runs past the manifest's " + std::to_string(file.expectedSize) + " bytes"));
      return false;
    }
    try {
      written += int64_t(out->append(piece));
      if (written - lastReported >= kReportEvery) {
        report(written);
        lastReported = written;
      }
      return true;
    } catch (...) {
      failure = std::current_exception();
      return false;
    }
  };

  const quillet::platform::HttpResult result = options.client->perform(request, handlers, stop);
  // Looked at before the result, because a handler that returned false also ends the transfer, and
  // the client's error would hide the real cause.
  if (failure) {
    if (out) out->close();
    std::rethrow_exception(failure);
  }
  if (!result.ok()) {
    if (out) out->close();
    const HttpError::Code code = result.error.code();
    // A stop can act through the token given to perform() or through onBody returning false, so
    // both codes are accepted, but only if a stop was really requested. The partial file stays for
    // a later resume.
    if (stop.stop_requested() && (code == HttpError::Code::kCancelled || code == HttpError::Code::kAborted))
      throw AssetDownloadError::cancelled();
    if (code == HttpError::Code::kBadResponse && existing > 0 && !bodyStarted) {
      // A partial answer that does not continue our file: never append it.
      std::error_code ignored;
      fs::remove(partial, ignored);
      throw AssetDownloadError::badResponse(file.url);
    }
    if (code == HttpError::Code::kTooLarge) {
      std::error_code ignored;
      fs::remove(partial, ignored);
      throw AssetDownloadError::verificationFailed(
          file.relativePath, "the body is longer than the manifest's " + std::to_string(file.expectedSize) + " bytes");
    }
    // Before the head was accepted nothing was written, so the transport error goes out as it is.
    // Afterwards it is wrapped with the partial file's path, and that file is kept to resume from.
    if (!bodyStarted) throw TransportError(result.error);
    throw AssetDownloadError::fileWrite(partial.string(),
                                        std::make_exception_ptr(TransportError(result.error)));
  }
  // The transfer succeeded without a head ever opening the output, so there is nothing to verify.
  if (!out) throw AssetDownloadError::badResponse(file.url);
  try {
    // Writes the tail that never filled a buffer; until then written and the digest both lack it.
    written += int64_t(out->flush());
    out->closeChecked();
  } catch (...) {
    out->close();
    throw AssetDownloadError::fileWrite(partial.string(), std::current_exception());
  }
  std::string mismatch;
  // The size comes first, as a short body needs no digest to be rejected. A negative expected size
  // means none is listed, and then the checksum alone decides, if there is one.
  if (file.expectedSize >= 0 && written != file.expectedSize) {
    mismatch = "size " + std::to_string(written) + " bytes, expected " + std::to_string(file.expectedSize);
  } else if (digest) {
    const std::string computed = digest->finish();
    if (!digest->matches(computed, file.checksum))
      mismatch = file.checksumType + " " + computed + ", expected " + file.checksum;
  }
  if (!mismatch.empty()) {
    std::error_code ignored;
    // Left in place, the bad bytes would be resumed by the next call and fail again.
    fs::remove(partial, ignored);
    throw AssetDownloadError::verificationFailed(file.relativePath, mismatch);
  }
  // Sent before the rename, so a handler must not expect the file under its final name yet.
  report(written);
  std::error_code ec;
  fs::rename(partial, destination, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    throw AssetDownloadError::fileWrite(destination.string(),
                                        std::make_exception_ptr(fs::filesystem_error("rename", partial, destination, ec)));
  }
}

}  // namespace

fs::path AssetDownloader::ensureModelPresent(const fs::path& root, const ModelSpec& modelSpec,
                                             const DownloadProgressHandler& onProgress, std::stop_token stop) const {
  const auto files = resolveFiles(*options_.api, root.string(), modelSpec);
  // Points into files, which must stay alive and unchanged until the loop is done.
  std::vector<const ResolvedFile*> missing;
  for (const auto& f : files) {
    std::error_code ec;
    if (!fs::exists(root / f.relativePath, ec)) missing.push_back(&f);
  }
  for (size_t i = 0; i < missing.size(); ++i) {
    // A stop noticed between files throws CancellationError, whereas one during a transfer
    // surfaces as AssetDownloadError::cancelled; callers have to handle both. Files already
    // finished stay and are skipped next time.
    if (stop.stop_requested()) throw CancellationError();
    downloadOne(options_, FileJob{*missing[i], root, int64_t(i + 1), int64_t(missing.size())}, onProgress, stop);
  }
  return root;
}

}  // namespace larkspur::voice
