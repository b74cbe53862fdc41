// A clone recording named by a URL: the path of a file:// address, or the body of an
// http(s) address fetched into a temporary file that goes away with its owner.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "quillet/platform/http_client.h"

namespace larkspur::voice {

// Most bytes fetched for one clone recording (64 MB).
inline constexpr int64_t kMaxCloneFileBytes = int64_t{64} << 20;

// The file path of a "file://" URL (percent escapes decoded); none for any other URL.
// Throws LarkspurError for a file URL whose host is neither empty nor "localhost", that
// names no path, or whose percent escapes are malformed or decode to a NUL byte.
std::optional<std::filesystem::path> fileURLPath(const std::string& url);

// A temporary file, removed when the object goes (whatever happened to it meanwhile).
class RemoteFile {
 public:
  explicit RemoteFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemoteFile();
  RemoteFile(const RemoteFile&) = delete;
  RemoteFile& operator=(const RemoteFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Fetches an http or https URL into a new temporary file (mkstemp), receiving at most
// `maxBytes`. Throws LarkspurError for another scheme or a body past the cap,
// AssetDownloadError::httpStatus for a status outside 200 to 299 (refused at the head, so
// none of such a body is written), TransportError for a
// failed transfer, and CancellationError when `stop` is requested. The file is removed on
// every failure.
std::unique_ptr<RemoteFile> fetchToTemporaryFile(quillet::platform::HttpClient& client, const std::string& url,
                                                 int64_t maxBytes, std::stop_token stop);

}  // namespace larkspur::voice
