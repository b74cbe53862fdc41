// HTTP requests for the whole application (model downloads, synthesis assets, the relay to a
// self-hosted AI server, remote clone files): one interface, backed by libcurl.
//
// A transfer never runs on the caller's main thread: perform() blocks the worker thread that
// calls it, start() runs the transfer on a thread of the client and hands the result to the
// executor the caller names. The status line and headers reach the caller before any byte of
// the body; the body arrives in pieces and never past the request's byte cap.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/platform/clock.h"
#include "quillet/platform/executor.h"

namespace quillet::platform {

enum class HttpMethod { kGet, kPost };

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};
using HttpHeaders = std::vector<HttpHeader>;

// The value of the first header called `name` (compared without regard to case), or none.
std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name);

// Which schemes a request may use, for its own address and for every redirect it follows.
enum class SchemePolicy {
  kHttpsOnly,    // the default
  kHttpOrHttps,  // plain http too, for servers on this machine or the local network
};

enum class RedirectPolicy {
  // A redirect answer (301, 302, 303, 307, 308 with a Location) ends the request with
  // kRefusedRedirect; its target is never contacted.
  kRefuse,
  // Redirects are followed (at most 10) when the target is https. A pinned request follows
  // only redirects to its own host, since its pins cover no other; a redirect to another host
  // drops the Authorization header; 301, 302 and 303 turn a POST into a GET without a body.
  kFollowHttps,
};

struct HttpRequest {
  HttpMethod method = HttpMethod::kGet;
  std::string url;
  // Sent as given. Names and values must not hold line breaks (kInvalidRequest).
  HttpHeaders headers;
  std::string body;  // the POST body

  // Asks for the body from this byte on ("Range: bytes=N-"). A 206 answer must then start at
  // that byte (Content-Range), or the request fails with kBadResponse; a 200 answer (the
  // whole body) and a 416 reach the caller as they are.
  std::optional<std::int64_t> rangeFrom;

  // The most body bytes this request accepts. An announced length above it fails before the
  // body; a body that grows past it stops receiving there. Either way kTooLarge.
  std::int64_t maxBodyBytes = 16 << 20;

  SchemePolicy schemes = SchemePolicy::kHttpsOnly;
  RedirectPolicy redirects = RedirectPolicy::kRefuse;

  // Longest wait for a connection (zero: libcurl's own limit of 300 s); longest wait without
  // any byte sent or received (zero: no limit); longest the whole request may take, redirects
  // included (zero: no limit). Fractions of a second are honoured.
  Duration connectTimeout = std::chrono::seconds(30);
  Duration idleTimeout = std::chrono::seconds(60);
  Duration totalTimeout = Duration::zero();

  // Connects directly, whatever http_proxy, https_proxy or all_proxy say. A request to the
  // local network must not leave through a proxy.
  bool ignoreEnvironmentProxy = false;

  // The numeric addresses (IPv4 or IPv6) that the caller has checked for the URL's host: when
  // not empty, the transfer connects to these and nothing else; the name is not looked up
  // again, and no proxy is used (a proxy would look the name up itself).
  std::vector<std::string> pinnedAddresses;

  // A final status of 400 or more ends the request with kHttpStatus right after the head
  // (which onHead still sees), so an error page never reaches the body handler.
  bool failOnHttpError = false;
};

// The final answer's status line and headers (never those of a redirect that was followed).
struct HttpResponseHead {
  int status = 0;
  HttpHeaders headers;                        // in the order received
  std::optional<std::int64_t> contentLength;  // none when the answer gives none
  std::string url;                            // the address that answered

  std::optional<std::string> header(std::string_view name) const {
    return findHeader(headers, name);
  }
};

struct HttpProgress {
  std::int64_t received = 0;              // body bytes of the final answer so far
  std::optional<std::int64_t> expected;  // its announced length, when known
  std::int64_t sent = 0;                  // request body bytes sent so far
  std::int64_t toSend = 0;
};

// Why a request failed; Code::kNone when it did not.
class HttpError {
 public:
  enum class Code {
    kNone,
    kInvalidRequest,   // bad address, header or pinned address
    kRefusedScheme,    // the address's scheme is not allowed by the request
    kRefusedRedirect,  // a redirect the request does not follow (httpStatus() has the status)
    kResolveFailed,    // the host name could not be looked up
    kConnectFailed,    // no connection could be made
    kTlsFailed,        // the TLS handshake or the server's certificate failed
    kConnectTimeout,
    kIdleTimeout,      // nothing sent or received for the request's idle time-out
    kTotalTimeout,
    kCancelled,        // the stop token was triggered, or the client went away
    kTooLarge,         // the body is, or announces, more than maxBodyBytes
    kBadResponse,      // not HTTP, headers over 64 KiB, a bad length or a wrong range
    kHttpStatus,       // failOnHttpError and a status of 400 or more (httpStatus() has it)
    kAborted,          // a handler of the caller returned false
    kNetwork,          // the connection broke, or another transport failure
  };

  HttpError() = default;
  HttpError(Code code, std::string message, int httpStatus = 0)
      : code_(code), message_(std::move(message)), httpStatus_(httpStatus) {}

  bool ok() const { return code_ == Code::kNone; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  int httpStatus() const { return httpStatus_; }
  bool timedOut() const {
    return code_ == Code::kConnectTimeout || code_ == Code::kIdleTimeout ||
           code_ == Code::kTotalTimeout;
  }

 private:
  Code code_ = Code::kNone;
  std::string message_;
  int httpStatus_ = 0;
};

// A short stable name of the code ("idle timeout", "too large", ...) for logs and tests.
const char* toString(HttpError::Code code);

struct HttpResult {
  HttpError error;
  std::optional<HttpResponseHead> head;  // set once the final head has arrived
  std::string body;          // the body, when the request had no onBody handler
  std::int64_t bodyBytes = 0;  // body bytes handed over (to onBody or into `body`)

  bool ok() const { return error.ok(); }
};

// Called on the transfer's thread (perform: the calling thread; start: the client's thread),
// in order: onHead once, then onBody for each piece, with onProgress between. A handler that
// returns false stops the transfer with kAborted. Keep them short: the transfer waits.
struct HttpHandlers {
  std::function<bool(const HttpResponseHead&)> onHead;
  // Pieces of the body in order, never more than maxBodyBytes in all. Without this handler
  // the body is collected into HttpResult::body.
  std::function<bool(std::string_view piece)> onBody;
  std::function<void(const HttpProgress&)> onProgress;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Runs the request on the calling thread (a worker, never the main thread) and returns
  // when it is done, failed, or `stop` was triggered (then within one poll of the socket).
  virtual HttpResult perform(const HttpRequest& request, const HttpHandlers& handlers = {},
                             std::stop_token stop = {}) = 0;

  // Runs the request on a thread of the client and posts `done` with the result to
  // `executor`, exactly once. `executor` must outlive the client. Destroying the client
  // cancels the transfers still running and waits for them; their `done` is not posted.
  virtual void start(HttpRequest request, HttpHandlers handlers, std::stop_token stop,
                     Executor& executor, std::function<void(HttpResult)> done) = 0;
};

// The libcurl client. TLS peers are always verified against the system's certificates.
std::unique_ptr<HttpClient> makeCurlHttpClient();

}  // namespace quillet::platform
