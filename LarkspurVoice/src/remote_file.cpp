#include "remote_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "larkspur/voice/asset_downloader.h"
#include "larkspur/voice/larkspur_error.h"

namespace larkspur::voice {
namespace {

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> fileURLPath(const std::string& url) {
  if (!startsWith(url, "file://")) return std::nullopt;
  std::string rest = url.substr(7);
  // "file://localhost/path" and "file:///path" name the same file.
  if (startsWith(rest, "localhost/")) rest = rest.substr(9);
  return std::filesystem::path(percentDecoded(rest));
}

RemoteFile::~RemoteFile() {
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

std::unique_ptr<RemoteFile> fetchToTemporaryFile(quillet::platform::HttpClient& client, const std::string& url,
                                                 int64_t maxBytes, std::stop_token stop) {
  using quillet::platform::HttpError;
  if (!startsWith(url, "http://") && !startsWith(url, "https://"))
    throw LarkspurError::custom("Only file, http and https addresses can be cloned from: " + url, -1);
  std::string pattern = (std::filesystem::temp_directory_path() / "larkspur-clone-XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0)
    throw LarkspurError::custom("Could not make a temporary file for the recording: " + std::string(std::strerror(errno)),
                                -1);
  // Closed on every path, also when the request throws.
  struct Descriptor {
    int fd;
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
  } descriptor{fd};
  auto file = std::make_unique<RemoteFile>(pattern);
  quillet::platform::HttpRequest request;
  request.url = url;
  request.schemes = quillet::platform::SchemePolicy::kHttpOrHttps;
  request.redirects = quillet::platform::RedirectPolicy::kFollowHttps;
  request.maxBodyBytes = maxBytes;
  bool writeFailed = false;
  quillet::platform::HttpHandlers handlers;
  handlers.onBody = [&](std::string_view piece) {
    while (!piece.empty()) {
      const ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        writeFailed = true;
        return false;
      }
      piece.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
  const quillet::platform::HttpResult result = client.perform(request, handlers, stop);
  const int closed = ::close(fd);
  descriptor.fd = -1;
  if (writeFailed || closed != 0)
    throw LarkspurError::custom("Could not write the recording fetched from " + url + " to a temporary file.", -1);
  if (result.error.code() == HttpError::Code::kTooLarge)
    throw LarkspurError::custom("The recording at " + url + " is larger than " + std::to_string(maxBytes >> 20) + " MB.",
                                -1);
  if (result.error.code() == HttpError::Code::kCancelled || stop.stop_requested()) throw CancellationError();
  if (!result.ok()) throw TransportError(result.error);
  const int status = result.head ? result.head->status : 0;
  if (status < 200 || status > 299) throw AssetDownloadError::httpStatus(status, url);
  return file;
}

}  // namespace larkspur::voice
