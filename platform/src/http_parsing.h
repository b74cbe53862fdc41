// Small readers of HTTP/1.1 text shared by the client and the loopback test server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/platform/http_client.h"

namespace quillet::platform {

std::string toLower(std::string_view s);

// `line` without its trailing "\r\n" or "\n".
std::string_view trimLineEnd(std::string_view line);

// The status of a line "HTTP/1.1 206 Partial Content" (three digits, 100 to 599), or none.
std::optional<int> parseStatusLine(std::string_view line);

// Adds "Name: value" (value trimmed) to `headers`; a line that starts with a space or tab
// continues the previous value. False for a line that is neither.
bool appendHeaderLine(HttpHeaders& headers, std::string_view line);

// 301, 302, 303, 307 and 308: the answers that send the client elsewhere.
bool isRedirectStatus(int status);

// A decimal count of bytes without sign or spaces, at most 2^62; none for anything else.
std::optional<std::int64_t> parseByteCount(std::string_view text);

// The announced body length: none when absent or when the body is chunked (the chunking then
// decides). Invalid when a value is no byte count or two values differ.
struct LengthReading {
  bool valid = true;
  std::optional<std::int64_t> value;
};
LengthReading readContentLength(const HttpHeaders& headers);

// The first byte N of "bytes N-M/T" or "bytes N-M/*", or none.
std::optional<std::int64_t> contentRangeStart(std::string_view value);

// The first byte N of a request header "bytes=N-", or none for any other form.
std::optional<std::int64_t> openRangeStart(std::string_view value);

}  // namespace quillet::platform
