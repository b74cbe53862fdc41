/*
 * Runs one HTTP request through libcurl as a chain of exchanges, one per address visited.
 * runTransfer checks the request and then loops; exchange sets up fresh handles and drives them,
 * while libcurl calls back into an Exchange that reads the head, passes the body on and watches
 * for a stop. A callback that wants to end the transfer first records a failure or a redirect
 * target and then returns an aborting value, so those records are read before libcurl's own result
 * code. Redirects are judged between exchanges, all under one total deadline.
 */
#include "curl_transfer.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <stdexcept>

#include "http_parsing.h"

namespace quillet::platform::curl {
namespace {

using Code = HttpError::Code;
using SteadyClock = std::chrono::steady_clock;

// Hops 0 to 9 may each lead on, so up to eleven exchanges run and the eleventh redirect is
// refused.
constexpr int kMaxRedirects = 10;
// Longer time-outs are taken as this, so that a deadline never overflows the clock.
constexpr Duration kLongestTimeout = std::chrono::hours(24 * 365 * 10);
// Counted over a whole exchange: status lines, interim answers and trailers share it. The message
// in onHeaderLine spells the size out, so change both together.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// The receive buffer: large pieces keep the per-piece cost of a bulk download low.
constexpr long kReceiveBufferBytes = 256 * 1024;

// Owns a libcurl handle of one kind.
template <typename T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  // Null is accepted and nothing is freed for it, so a list can start empty and be filled in
  // through p.
  explicit Owned(T* ptr) : p(ptr) {}
  ~Owned() {
    if (p) Free(p);
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
};
void freeEasy(CURL* e) { curl_easy_cleanup(e); }
// curl_multi_cleanup returns a code, which does not fit the void(T*) parameter of Owned, hence a
// wrapper.
void freeMulti(CURLM* m) { curl_multi_cleanup(m); }
void freeUrl(CURLU* u) { curl_url_cleanup(u); }
void freeList(curl_slist* l) { curl_slist_free_all(l); }
using Easy = Owned<CURL, freeEasy>;
using Multi = Owned<CURLM, freeMulti>;
using Url = Owned<CURLU, freeUrl>;
using List = Owned<curl_slist, freeList>;

struct UrlParts {
  std::string full;
  std::string scheme;  // lower case
  std::string host;    // as curl gives it (IPv6 literals in brackets)
  // Stays 0 when the address names no port and libcurl knows no default for its scheme.
  long port = 0;
};

// Copies one part out and frees libcurl's buffer. A part that is missing reads as an empty string.
std::string curlString(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || !text) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

// Parses `text` as an absolute address, or as one relative to `base` when `base` is given.
std::optional<UrlParts> parseUrl(const std::string& text, const std::string* base = nullptr) {
  Url u(curl_url());
  if (!u.p) return std::nullopt;
  if (base && curl_url_set(u.p, CURLUPART_URL, base->c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Setting an address on a handle that already holds one resolves it against the old: base path
  // /x/y and text z give /x/z. The flag lets unknown schemes parse, so that runTransfer can report
  // a refused scheme instead of a malformed address.
  if (curl_url_set(u.p, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  UrlParts parts;
  parts.full = curlString(u.p, CURLUPART_URL);
  parts.scheme = toLower(curlString(u.p, CURLUPART_SCHEME));
  parts.host = curlString(u.p, CURLUPART_HOST);
  // The flag fills in 443 for https or 80 for http when no port is written, because a pin entry
  // needs an explicit one.
  const std::string port = curlString(u.p, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  std::from_chars(port.data(), port.data() + port.size(), parts.port);
  if (parts.full.empty() || parts.scheme.empty()) return std::nullopt;
  return parts;
}

bool hasLineBreakOrNul(std::string_view s) {
  // The length 3 keeps the NUL in the set; a view built from the bare literal would end before it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The pins as CURLOPT_RESOLVE wants them: IPv6 in brackets. Empty when one is not numeric.
std::optional<std::string> pinList(const std::vector<std::string>& addresses) {
  std::string out;
  for (const std::string& a : addresses) {
    unsigned char buf[16];
    std::string entry;
    if (inet_pton(AF_INET, a.c_str(), buf) == 1) {
      entry = a;
    } else if (inet_pton(AF_INET6, a.c_str(), buf) == 1) {
      entry = "[" + a + "]";
    } else {
      return std::nullopt;
    }
    if (!out.empty()) out += ',';
    out += entry;
  }
  // An empty input gives an empty string, not nullopt, so callers test for pins first.
  return out;
}

// Returns the first problem found, or nothing. Passing this check is what lets exchange
// dereference pinList without testing it.
std::optional<HttpError> checkRequest(const HttpRequest& r) {
  for (const HttpHeader& h : r.headers) {
    if (h.name.empty() || hasLineBreakOrNul(h.name) || hasLineBreakOrNul(h.value) ||
        h.name.find_first_of(": \t") != std::string::npos) {
      return HttpError(Code::kInvalidRequest, "bad header name or value: \"" + h.name + "\"");
    }
  }
  if (!r.pinnedAddresses.empty() && !pinList(r.pinnedAddresses)) {
    return HttpError(Code::kInvalidRequest, "a pinned address is not a numeric address");
  }
  // A cap of 0 is legal and admits an empty body. A negative one would make the room in onBody
  // negative, and huge once cast to size_t.
  if (r.maxBodyBytes < 0) return HttpError(Code::kInvalidRequest, "negative body cap");
  if (r.rangeFrom && *r.rangeFrom < 0) return HttpError(Code::kInvalidRequest, "negative range");
  return std::nullopt;
}

// Expects the lower-case scheme that parseUrl produces. The policy covers the first address;
// redirect targets are held to https in runTransfer.
bool schemeAllowed(const std::string& scheme, SchemePolicy policy) {
  return scheme == "https" || (scheme == "http" && policy == SchemePolicy::kHttpOrHttps);
}

// Three significant digits, for messages: 1500 ms reads as 1.5 s.
std::string seconds(Duration d) {
  const double s = std::chrono::duration<double>(d).count();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3g s", s);
  return buf;
}

// What one exchange (one request, one answer) needs, and what it found.
struct Exchange {
  // The references belong to runTransfer, which replaces the address behind url only after the
  // exchange is over and its redirect judged. The result is shared by all hops; the state below
  // starts afresh with each.
  const HttpRequest& request;
  const HttpHandlers& handlers;
  const std::stop_token& stop;
  HttpResult& result;
  const UrlParts& url;
  SteadyClock::time_point totalDeadline;  // max() for none

  // Header state of the answer being read.
  std::size_t headerBytes = 0;
  // 0 until a valid status line has been read; each interim answer overwrites it.
  int status = 0;
  HttpHeaders headers;
  bool headDone = false;
  std::optional<std::string> redirectTo;

  std::optional<HttpError> failure;  // set by a callback before it aborts the transfer
  // Renewed by header lines, body pieces and upload progress; the idle deadline is measured from
  // it.
  SteadyClock::time_point lastActivity = SteadyClock::now();
  curl_off_t lastUp = 0;

  size_t onHeaderLine(std::string_view line);
  size_t onBody(const char* data, size_t size);
  int onProgress(curl_off_t dlTotal, curl_off_t dlNow, curl_off_t upTotal, curl_off_t upNow);
  // Checks the complete head of the final answer and hands it to the caller; false aborts.
  bool finishHead();

  // The first failure stays, so a later callback cannot replace the reason that ended the
  // transfer.
  void fail(Code code, std::string message, int httpStatus = 0) {
    if (!failure) failure = HttpError(code, std::move(message), httpStatus);
  }
};

// libcurl hands over one whole header line per call. Returning anything but its length aborts the
// transfer, which is what the 0 returns do.
size_t Exchange::onHeaderLine(std::string_view line) {
  lastActivity = SteadyClock::now();
  headerBytes += line.size();
  if (headerBytes > kMaxHeaderBytes) {
    fail(Code::kBadResponse, "header block larger than 64 KiB from " + url.full);
    return 0;
  }
  if (headDone) return line.size();  // trailers after a chunked body: counted, not kept
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim answer (1xx) may come first; only the last one counts.
    headers.clear();
    status = parseStatusLine(line).value_or(0);
    if (status == 0) {
      fail(Code::kBadResponse, "bad status line from " + url.full);
      return 0;
    }
    return line.size();
  }
  const std::string_view content = trimLineEnd(line);
  // A blank line closes a header block. After a 103 another status line is awaited; after a 200
  // the head is complete and gets judged.
  if (content.empty()) {
    if (status >= 100 && status < 200) return line.size();  // end of an interim answer
    return finishHead() ? line.size() : 0;
  }
  if (!appendHeaderLine(headers, content)) {
    fail(Code::kBadResponse, "malformed header line from " + url.full);
    return 0;
  }
  return line.size();
}

// The order of the checks decides which error the caller sees: redirect, length, range, size of a
// successful answer, the caller's own onHead, HTTP status, and last the size of any other answer.
bool Exchange::finishHead() {
  headDone = true;
  const std::optional<std::string> location = findHeader(headers, "Location");
  // A redirect status without a Location goes on as an ordinary answer.
  if (isRedirectStatus(status) && location) {
    redirectTo = *location;
    return false;  // the redirect is judged, and maybe followed, by the caller of the exchange
  }
  HttpResponseHead head;
  head.status = status;
  head.url = url.full;
  const LengthReading length = readContentLength(headers);
  if (!length.valid) {
    fail(Code::kBadResponse, "bad Content-Length from " + url.full);
    return false;
  }
  head.contentLength = length.value;
  // With rangeFrom 500, a partial answer starting at byte 0 is refused, as a caller appending it
  // would put bytes in the wrong place. A 200, where the server ignored the range, skips this
  // test; the caller can tell by head.status.
  if (status == 206 && request.rangeFrom) {
    const std::optional<std::int64_t> first =
        contentRangeStart(findHeader(headers, "Content-Range").value_or(""));
    if (first != request.rangeFrom) {
      fail(Code::kBadResponse, "partial answer from " + url.full + " does not start at byte " +
                                   std::to_string(*request.rangeFrom));
      return false;
    }
  }
  head.headers = std::move(headers);
  headers.clear();
  // Set before the refusals below, so that a failed result still carries the status and headers.
  // onBody also requires it.
  result.head = head;
  // Without a declared length nothing can be judged yet; onBody counts the bytes instead.
  const bool tooLarge = head.contentLength && *head.contentLength > request.maxBodyBytes;
  const auto refuseTooLarge = [&] {
    fail(Code::kTooLarge, "body of " + std::to_string(*result.head->contentLength) +
                              " bytes is over the limit of " +
                              std::to_string(request.maxBodyBytes) + " from " + url.full);
    return false;
  };
  // A successful answer longer than the caller takes is refused before the caller sees it.
  // Any other status is the answer's news, whatever the length of its page: the caller
  // judges it first, and its body stays capped.
  const bool success = status >= 200 && status <= 299;
  if (success && tooLarge) return refuseTooLarge();
  if (handlers.onHead && !handlers.onHead(*result.head)) {
    fail(Code::kAborted, "stopped by the caller after the head");
    return false;
  }
  // Comes after onHead, so the caller has seen the head of a 404 before the transfer fails.
  if (request.failOnHttpError && status >= 400) {
    fail(Code::kHttpStatus, "status " + std::to_string(status) + " from " + url.full, status);
    return false;
  }
  if (tooLarge) return refuseTooLarge();
  return true;
}

// Delivers what still fits under the cap, then fails. With a cap of 1000, 900 bytes received and a
// piece of 300, room is 100: those 100 are delivered, bodyBytes becomes 1000 and the transfer ends
// as too large. A body of exactly 1000 passes.
size_t Exchange::onBody(const char* data, size_t size) {
  lastActivity = SteadyClock::now();
  if (!headDone || !result.head) {
    fail(Code::kBadResponse, "body without a head from " + url.full);
    return 0;
  }
  if (stop.stop_requested()) {
    fail(Code::kCancelled, "cancelled");
    return 0;
  }
  const std::int64_t room = request.maxBodyBytes - result.bodyBytes;
  const bool over = static_cast<std::int64_t>(size) > room;
  const size_t take = over ? static_cast<size_t>(room) : size;
  if (take > 0) {
    // With a handler the bytes go to it and are not kept in result.body; bodyBytes counts them
    // either way.
    if (handlers.onBody) {
      if (!handlers.onBody(std::string_view(data, take))) {
        fail(Code::kAborted, "stopped by the caller during the body");
        return 0;
      }
    } else {
      result.body.append(data, take);
    }
    result.bodyBytes += static_cast<std::int64_t>(take);
  }
  if (over) {
    fail(Code::kTooLarge, "body over the limit of " + std::to_string(request.maxBodyBytes) +
                              " bytes from " + url.full);
    return 0;
  }
  if (handlers.onProgress) {
    HttpProgress p;
    p.received = result.bodyBytes;
    p.expected = result.head->contentLength;
    p.sent = lastUp;
    p.toSend = static_cast<std::int64_t>(request.method == HttpMethod::kPost ? request.body.size() : 0);
    handlers.onProgress(p);
  }
  return size;
}

// libcurl calls this even when no bytes move, so a stop is also noticed while connecting or
// waiting. Download figures are ignored, since onBody reports received bytes itself. A non-zero
// return aborts.
int Exchange::onProgress(curl_off_t, curl_off_t, curl_off_t, curl_off_t upNow) {
  if (stop.stop_requested()) {
    fail(Code::kCancelled, "cancelled");
    return 1;
  }
  if (upNow != lastUp) {
    lastUp = upNow;
    lastActivity = SteadyClock::now();
    if (handlers.onProgress) {
      HttpProgress p;
      p.received = result.bodyBytes;
      // There may be no head yet while the request body is still going out.
      p.expected = result.head ? result.head->contentLength : std::nullopt;
      p.sent = upNow;
      p.toSend = static_cast<std::int64_t>(request.body.size());
      handlers.onProgress(p);
    }
  }
  return 0;
}

// libcurl documents the first size as 1, so n alone is the byte count.
extern "C" size_t headerThunk(char* data, size_t, size_t n, void* self) {
  return static_cast<Exchange*>(self)->onHeaderLine(std::string_view(data, n));
}
extern "C" size_t bodyThunk(char* data, size_t, size_t n, void* self) {
  return static_cast<Exchange*>(self)->onBody(data, n);
}
extern "C" int progressThunk(void* self, curl_off_t a, curl_off_t b, curl_off_t c, curl_off_t d) {
  return static_cast<Exchange*>(self)->onProgress(a, b, c, d);
}

// Translates libcurl's result for transfers that no callback ended. The error buffer's text is
// preferred; when it is empty, the general text for the code is used.
HttpError fromCurl(CURLcode code, CURL* easy, const char* detail, const UrlParts& url) {
  std::string message = std::string(*detail ? detail : curl_easy_strerror(code)) + " (" + url.full + ")";
  switch (code) {
    case CURLE_OK:
      return {};
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpError(Code::kRefusedScheme, std::move(message));
    case CURLE_URL_MALFORMAT:
      return HttpError(Code::kInvalidRequest, std::move(message));
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpError(Code::kResolveFailed, std::move(message));
    case CURLE_COULDNT_CONNECT:
      return HttpError(Code::kConnectFailed, std::move(message));
    case CURLE_OPERATION_TIMEDOUT: {
      // Only the connect time-out is left to libcurl; the others are timed here.
      curl_off_t connected = 0;
      // The connect time stays 0 until the TCP connection stands. A time-out after that, in the
      // TLS handshake for instance, is reported as a network error.
      curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
      return HttpError(connected == 0 ? Code::kConnectTimeout : Code::kNetwork, std::move(message));
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      return HttpError(Code::kTlsFailed, std::move(message));
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return HttpError(Code::kBadResponse, std::move(message));
    case CURLE_OUT_OF_MEMORY:  // also what libcurl answers to an over-long header line
      return HttpError(Code::kBadResponse, "header line too long, or out of memory (" + url.full + ")");
    case CURLE_FILESIZE_EXCEEDED:
      return HttpError(Code::kTooLarge, std::move(message));
    default:
      return HttpError(Code::kNetwork, std::move(message));
  }
}

// Runs one exchange with `url` to its end.
HttpError exchange(Exchange& x, const std::string& method, const std::string& body,
                   const HttpHeaders& headers) {
  const HttpRequest& r = x.request;
  // New handles for each exchange, so that no option or connection carries over from the hop
  // before.
  Easy easy(curl_easy_init());
  Multi multi(curl_multi_init());
  if (!easy.p || !multi.p) return HttpError(Code::kNetwork, "libcurl could not start a transfer");
  // libcurl writes here during the transfer, so it must live as long. Zeroed, so that empty means
  // no detail.
  char errors[CURL_ERROR_SIZE] = {};
  CURL* e = easy.p;

  curl_easy_setopt(e, CURLOPT_URL, x.url.full.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errors);
  // Keeps libcurl from using signals, which do not suit transfers on several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  const char* protocols = r.schemes == SchemePolicy::kHttpOrHttps ? "http,https" : "https";
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);  // redirects are judged here, one by one
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Otherwise a proxy's answer to CONNECT would reach onHeaderLine and be read as the server's own
  // head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  if (r.connectTimeout > Duration::zero()) {
    // Rounded up: 300 microseconds become 1 ms, not 0, which libcurl takes as a request for its
    // default time-out.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(
                        std::min(r.connectTimeout, kLongestTimeout)).count();
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ms));
  }

  List pins(nullptr);
  if (!r.pinnedAddresses.empty()) {
    std::string host = x.url.host;
    // The form is host:port:address,address. libcurl looks entries up by host and port, so both
    // must match the address being fetched.
    const std::string entry =
        host + ":" + std::to_string(x.url.port) + ":" + *pinList(r.pinnedAddresses);
    pins.p = curl_slist_append(nullptr, entry.c_str());
    curl_easy_setopt(e, CURLOPT_RESOLVE, pins.p);
  }
  // Pins switch the proxy off too: a proxy would resolve the host itself and the pins would go
  // unused.
  if (r.ignoreEnvironmentProxy || !r.pinnedAddresses.empty()) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // an empty proxy overrides the environment
  }

  List headerList(nullptr);
  for (const HttpHeader& h : headers) {
    // "Name;" is how libcurl sends a header with an empty value.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    // On failure the old list is left intact, and headerList still frees it.
    curl_slist* next = curl_slist_append(headerList.p, line.c_str());
    if (!next) return HttpError(Code::kNetwork, "out of memory");
    headerList.p = next;
  }
  if (method == "POST") {
    // No "Expect: 100-continue" round trip before the body.
    headerList.p = curl_slist_append(headerList.p, "Expect:");
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // libcurl does not copy this data, so body must outlive the transfer. The size given above
    // lets it contain NUL bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
  if (headerList.p) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList.p);
  std::string range;
  if (r.rangeFrom) {
    // Open-ended: a rangeFrom of 500 asks for 500-, from that byte to the end.
    range = std::to_string(*r.rangeFrom) + "-";
    curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());
  }

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, headerThunk);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, bodyThunk);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, progressThunk);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &x);
  // Progress calls are off by default, and onProgress would not run without this.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  if (curl_multi_add_handle(multi.p, e) != CURLM_OK) {
    return HttpError(Code::kNetwork, "libcurl could not start a transfer");
  }
  // A stop wakes the wait below at once; the check after it ends the transfer.
  CURLM* m = multi.p;
  // Declared after multi and so destroyed before it: once the callback's destructor has returned,
  // no other thread can wake a handle that is being freed.
  std::stop_callback wake(x.stop, [m] { curl_multi_wakeup(m); });

  x.lastActivity = SteadyClock::now();
  std::optional<CURLcode> done;
  std::optional<HttpError> timeout;
  // Each round lets libcurl do what it can without blocking, then looks for an end in a fixed
  // order: completion or a callback's failure, a stop, the idle deadline, the total deadline. Then
  // it sleeps.
  for (;;) {
    int running = 0;
    curl_multi_perform(m, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) done = msg->data.result;
    }
    if (done || x.failure) break;
    if (x.stop.stop_requested()) {
      x.fail(Code::kCancelled, "cancelled");
      break;
    }
    const auto now = SteadyClock::now();
    const auto idleDeadline = x.lastActivity + std::min(r.idleTimeout, kLongestTimeout);
    if (r.idleTimeout > Duration::zero() && now >= idleDeadline) {
      timeout = HttpError(Code::kIdleTimeout,
                          "nothing received for " + seconds(r.idleTimeout) + " from " + x.url.full);
      break;
    }
    if (now >= x.totalDeadline) {
      timeout = HttpError(Code::kTotalTimeout, "request took longer than " +
                                                   seconds(r.totalTimeout) + ": " + x.url.full);
      break;
    }
    // Sleeps for a second at most, or until the nearest deadline: with 300 ms of idle time left,
    // 300 ms. The cap also keeps the subtraction below small when totalDeadline is max().
    auto until = std::min(x.totalDeadline, now + std::chrono::seconds(1));
    if (r.idleTimeout > Duration::zero()) until = std::min(until, idleDeadline);
    // Rounded up to at least 1 ms, so that the loop does not spin through the last fraction of a
    // millisecond.
    const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    curl_multi_poll(m, nullptr, 0, static_cast<int>(std::max<std::int64_t>(1, waitMs)), nullptr);
  }
  curl_multi_remove_handle(m, e);
  // An aborting callback makes libcurl report an error of its own, so the recorded failure and the
  // redirect are looked at before its code.
  if (x.failure) return *x.failure;
  if (timeout) return *timeout;
  if (x.redirectTo) return {};
  // libcurl may call a transfer complete although no final head was read; success needs both.
  if (done && *done == CURLE_OK && !x.result.head) {
    return HttpError(Code::kBadResponse, "no answer from " + x.url.full);
  }
  return fromCurl(done.value_or(CURLE_OK), e, errors, x.url);
}

}  // namespace

// Threads that arrive together wait for the one doing the work. If it throws, the flag stays unset
// and the next call tries again.
void initializeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("libcurl could not be initialised");
    }
  });
}

// Failures come back in result.error, except a failed libcurl initialisation, which is thrown.
HttpResult runTransfer(const HttpRequest& request, const HttpHandlers& handlers,
                       std::stop_token stop) {
  initializeOnce();
  HttpResult result;
  if (auto bad = checkRequest(request)) {
    result.error = *bad;
    return result;
  }
  std::optional<UrlParts> url = parseUrl(request.url);
  if (!url) {
    result.error = HttpError(Code::kInvalidRequest, "not an address: " + request.url);
    return result;
  }
  if (!schemeAllowed(url->scheme, request.schemes)) {
    result.error = HttpError(Code::kRefusedScheme, "scheme not allowed: " + request.url);
    return result;
  }
  if (url->host.empty() || url->port <= 0) {
    result.error = HttpError(Code::kInvalidRequest, "no host in " + request.url);
    return result;
  }
  // Fixed before the first hop, so that redirects use up the same total time. The idle and connect
  // time-outs start again with each exchange.
  const auto deadline = request.totalTimeout > Duration::zero()
                            ? SteadyClock::now() + std::min(request.totalTimeout, kLongestTimeout)
                            : SteadyClock::time_point::max();
  // Later hosts are compared with this one, not with the one just left, since the pins and
  // credentials were given for it.
  const std::string firstHost = toLower(url->host);
  std::string method = request.method == HttpMethod::kPost ? "POST" : "GET";
  std::string body = request.method == HttpMethod::kPost ? request.body : std::string();
  HttpHeaders headers = request.headers;

  for (int hop = 0;; ++hop) {
    if (stop.stop_requested()) {
      result.error = HttpError(Code::kCancelled, "cancelled");
      return result;
    }
    Exchange x{request, handlers, stop, result, *url, deadline};
    result.error = exchange(x, method, body, headers);
    if (!result.error.ok() || !x.redirectTo) return result;

    const int status = x.status;
    // Refers into url, so it must not be used after url is replaced at the end of the loop.
    const std::string& current = url->full;
    if (request.redirects == RedirectPolicy::kRefuse) {
      result.error = HttpError(Code::kRefusedRedirect,
                               "redirect from " + current + " refused", status);
      return result;
    }
    std::optional<UrlParts> next = parseUrl(*x.redirectTo, &current);
    // Holds under kHttpOrHttps as well: a request may move from http to https, but not to http.
    if (!next || next->scheme != "https") {
      result.error = HttpError(Code::kRefusedRedirect,
                               "redirect from " + current + " to a non-https address refused",
                               status);
      return result;
    }
    const bool otherHost = toLower(next->host) != firstHost;
    // The pins hold addresses for the first host; any other would have to be looked up by name.
    if (otherHost && !request.pinnedAddresses.empty()) {
      result.error = HttpError(Code::kRefusedRedirect,
                               "redirect from pinned " + current + " to another host refused",
                               status);
      return result;
    }
    if (hop >= kMaxRedirects) {
      result.error = HttpError(Code::kRefusedRedirect, "too many redirects from " + request.url,
                               status);
      return result;
    }
    if (otherHost) {
      // Erased from the working copy for good: a later hop back to the first host goes without
      // them too.
      std::erase_if(headers, [](const HttpHeader& h) {
        return toLower(h.name) == "authorization" || toLower(h.name) == "cookie";
      });
    }
    // These three statuses turn a POST into a GET without a body; other redirects repeat the
    // method and body.
    if (method == "POST" && (status == 301 || status == 302 || status == 303)) {
      method = "GET";
      body.clear();
    }
    url = std::move(next);
  }
}

}  // namespace quillet::platform::curl
