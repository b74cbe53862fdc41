// Makes the files of one ModelSpec present in a folder: asks the core for the model's
// manifest, then downloads each missing file over HTTP, one after another, resuming a
// partial ".part" file with a byte range, checking free space first, verifying size and
// checksum, and renaming the finished file into place.
//
// Calls block: run them off the main thread. A stop request ends them: between files with
// CancellationError, while a body arrives with AssetDownloadError::cancelled.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "larkspur/voice/larkspur_api.h"
#include "larkspur/voice/model_spec.h"
#include "quillet/platform/http_client.h"

namespace larkspur::voice {

struct DownloadProgress {
  std::string relativePath;
  int64_t fileIndex = 0;   // from 1, among the files this call downloads
  int64_t totalFiles = 0;  // the missing files, not all listed ones
  int64_t bytesDownloaded = 0;
  int64_t bytesTotal = -1;  // -1 when neither the answer nor the manifest gives a size

  // Calls `handler` once with the overall fraction (0 to 1) over this call's files.
  void report(const std::function<void(double fraction, const std::string& relativePath)>& handler) const;
};
using DownloadProgressHandler = std::function<void(const DownloadProgress&)>;

class AssetDownloadError : public std::exception {
 public:
  enum class Kind { httpStatus, badResponse, invalidManifest, insufficientSpace, fileWrite, cancelled, verificationFailed };

  static AssetDownloadError httpStatus(int64_t code, std::string url);
  static AssetDownloadError badResponse(std::string url);
  static AssetDownloadError invalidManifest(std::string detail);
  static AssetDownloadError insufficientSpace(int64_t needBytes, int64_t availableBytes, std::string url);
  static AssetDownloadError fileWrite(std::string path, std::exception_ptr underlying);
  static AssetDownloadError cancelled();
  // The downloaded file does not match the manifest's size or checksum.
  static AssetDownloadError verificationFailed(std::string relativePath, std::string detail);

  Kind kind() const { return kind_; }
  int64_t code() const { return code_; }              // httpStatus; needBytes for insufficientSpace
  int64_t availableBytes() const { return available_; }
  const std::string& url() const { return url_; }
  const std::string& detail() const { return detail_; }  // invalidManifest, verificationFailed
  const std::string& path() const { return path_; }      // fileWrite; verificationFailed: the file
  const std::exception_ptr& underlying() const { return underlying_; }
  // "HTTP 404 fetching a.bin", "Download cancelled", ...
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  AssetDownloadError(Kind kind, std::string description) : kind_(kind), description_(std::move(description)) {}
  Kind kind_;
  int64_t code_ = 0;
  int64_t available_ = 0;
  std::string url_;
  std::string detail_;
  std::string path_;
  std::exception_ptr underlying_;
  std::string description_;
};

// A stop request seen between files.
class CancellationError : public std::exception {
 public:
  const char* what() const noexcept override { return "The operation was cancelled"; }
};

// The HTTP request failed before an answer arrived (no connection, a time-out, a refused
// redirect, ...).
class TransportError : public std::exception {
 public:
  explicit TransportError(quillet::platform::HttpError error)
      : error_(std::move(error)), text_(error_.message().empty() ? "The download failed" : error_.message()) {}
  const quillet::platform::HttpError& error() const { return error_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  quillet::platform::HttpError error_;
  std::string text_;
};

class AssetDownloader {
 public:
  // Bytes available to the user on the volume holding a folder; none when unknown.
  using FreeSpaceProbe = std::function<std::optional<int64_t>(const std::filesystem::path& folder)>;

  struct Options {
    std::shared_ptr<quillet::platform::HttpClient> client;  // none: a libcurl client
    quillet::platform::Duration idleTimeout = std::chrono::seconds(60);
    quillet::platform::Duration totalTimeout = std::chrono::seconds(120);  // per file
    FreeSpaceProbe freeSpace;                                              // none: statvfs
    std::shared_ptr<const LarkspurAPI> api;                                // none: the linked core
  };

  AssetDownloader();
  explicit AssetDownloader(Options options);

  // True when every file the model's manifest lists exists under `root`. Never throws.
  bool isModelPresent(const std::filesystem::path& root, const ModelSpec& modelSpec) const;

  // Downloads the model's missing files into `root` and returns `root`. Throws
  // AssetDownloadError, LarkspurError (the manifest request), CancellationError or
  // TransportError. `onProgress` may be called from any thread.
  std::filesystem::path ensureModelPresent(const std::filesystem::path& root, const ModelSpec& modelSpec,
                                           const DownloadProgressHandler& onProgress = nullptr,
                                           std::stop_token stop = {}) const;

  const std::shared_ptr<const LarkspurAPI>& api() const { return options_.api; }

 private:
  Options options_;
};

// Bytes available to the user on the volume of `folder` (statvfs), or none.
std::optional<int64_t> volumeFreeSpace(const std::filesystem::path& folder);

}  // namespace larkspur::voice
