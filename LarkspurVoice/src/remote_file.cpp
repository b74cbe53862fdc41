#include "remote_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

bool equalsIgnoringCase(const std::string& a, const char* b) {
  return a.size() == std::strlen(b) && std::equal(a.begin(), a.end(), b, [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

LarkspurError badFileURL(const std::string& why, const std::string& url) {
  return LarkspurError::custom("The file address " + why + ": " + url, -1);
}

// The path with its percent escapes decoded. An escape that is not '%' and two hex digits,
// or one that decodes to a NUL byte (no file name holds one), is refused.
std::string percentDecoded(const std::string& text, const std::string& url) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const int hi = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) throw badFileURL("has a malformed percent escape", url);
    if (hi == 0 && lo == 0) throw badFileURL("holds an escaped NUL byte (%00)", url);
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::filesystem::path> fileURLPath(const std::string& url) {
  if (!startsWith(url, "file://")) return std::nullopt;
  // file://HOST/PATH: only this computer's files can be read, named by no host or
  // "localhost". Another host's name is not a folder here; read as one, it would make a
  // relative path looked up in the current folder.
  const std::string rest = url.substr(7);
  const size_t slash = rest.find('/');
  const std::string host = rest.substr(0, slash);
  if (!host.empty() && !equalsIgnoringCase(host, "localhost"))
    throw badFileURL("names another computer (\"" + host + "\"), not this one", url);
  if (slash == std::string::npos) throw badFileURL("names no file", url);
  return std::filesystem::path(percentDecoded(rest.substr(slash), url));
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
  int refusedStatus = 0;  // a status outside 2xx, refused at the head
  quillet::platform::HttpHandlers handlers;
  // An answer that is not a success is refused before its body: an error page is no
  // recording, and none of it should reach the file.
  handlers.onHead = [&](const quillet::platform::HttpResponseHead& head) {
    if (head.status >= 200 && head.status <= 299) return true;
    refusedStatus = head.status;
    return false;
  };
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
  if (refusedStatus != 0) throw AssetDownloadError::httpStatus(refusedStatus, url);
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
