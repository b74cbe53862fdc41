// A loopback HTTP/1.1 server for tests: answers each path as a test scripts it (status,
// headers, body, byte ranges, a cut or stalled body, a redirect), records every request, and
// closes each connection after its answer. Plain sockets, one thread per connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/platform/http_client.h"

namespace quillet::platform::testing {

// How the server answers one path.
struct HttpScript {
  int status = 200;
  // Extra header lines, sent as given, after the server's own.
  HttpHeaders headers;
  std::string body;

  // false: no Content-Length; the body ends when the connection closes.
  bool contentLength = true;
  // Sent as the Content-Length value in place of the true one (an absurd or wrong length).
  std::optional<std::string> contentLengthText;

  // What a "Range: bytes=N-" request gets: 206 with Content-Range for bytes N to the end
  // (416 when N is past the end); or the whole body with 200; or 416; or a 206 whose range
  // starts one byte after the one asked for, with the body of that wrong range.
  enum class Range { kPartial, kIgnore, kUnsatisfiable, kWrong };
  Range range = Range::kPartial;

  // Closes the connection after this many body bytes of the answer.
  std::optional<std::size_t> cutAfter;
  // Stops after this many body bytes until releaseStalls() (or stop()), then goes on.
  std::optional<std::size_t> stallAfter;

  // Answers with this status (a 3xx) and "Location: <target>" instead, with an empty body.
  std::optional<std::string> redirectTo;
  int redirectStatus = 302;
};

struct RecordedRequest {
  std::string method;
  std::string target;   // as on the request line, e.g. "/file" or "http://host/file"
  std::string version;  // "HTTP/1.1"
  HttpHeaders headers;
  std::string body;     // by Content-Length

  // The first header called `name`, compared without regard to case, or none.
  std::optional<std::string> header(std::string_view name) const {
    return findHeader(headers, name);
  }
};

class HttpTestServer {
 public:
  // Listens on `address` (a loopback address such as 127.0.0.1, 127.0.0.2 or ::1) and `port`
  // (0: any free port). Throws std::runtime_error when it cannot listen.
  explicit HttpTestServer(std::string address = "127.0.0.1", std::uint16_t port = 0);
  // Stops: closes every connection and joins every thread.
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  const std::string& address() const;
  std::uint16_t port() const;
  // "http://<address>:<port><path>" (the address in brackets for IPv6).
  std::string url(std::string_view path) const;

  // Scripts the answer for requests whose path (the target up to "?") is `path`; for a
  // request in proxy form ("GET http://host/path") the whole target counts. A path that was
  // never scripted gets 404.
  void script(std::string path, HttpScript script);

  // Lets every stalled answer go on, now and for stalls still to come.
  void releaseStalls();

  // Every request received so far, in order of arrival.
  std::vector<RecordedRequest> requests() const;
  std::size_t requestCount() const;
  // Waits (up to `seconds`) until at least `count` requests have arrived; true when they did.
  bool waitForRequests(std::size_t count, double seconds = 10) const;
  // Waits (up to `seconds`) until every connection so far has ended; true when they did.
  bool waitForIdle(double seconds = 10) const;

  // Connections accepted so far, including those that never sent an HTTP request.
  std::size_t connectionCount() const;
  // Connections that opened with a TLS handshake, which this plain server closes at once.
  std::size_t tlsHandshakeCount() const;

  // Body bytes written to sockets so far, over all answers.
  std::uint64_t bodyBytesSent() const;

  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A request for a loopback test server: plain http allowed, no proxy, time-outs of a few
// seconds.
HttpRequest loopbackRequest(std::string url);

// `size` bytes of a fixed pattern that shows any byte out of place (not a repeat of a short
// period, so a wrong offset cannot line up by chance).
std::string patternBody(std::size_t size, std::uint32_t seed = 1);

}  // namespace quillet::platform::testing
