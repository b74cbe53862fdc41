/*
 * Runs one accept thread, which gives each connection a thread that reads a single request,
 * records it, looks up the script for its path and writes the answer. One mutex guards the
 * scripts, the records, the connection list, the counters and the two flags; the body byte count
 * is atomic instead. One condition variable serves both the tests that wait for requests or
 * idleness and the answers that are stalled. Shutdown first wakes blocked threads by shutting
 * their sockets down, then joins them, and closes descriptors last.
 */
#include "testing/http_test_server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "src/http_parsing.h"

namespace quillet::platform::testing {
namespace {

constexpr std::size_t kMaxRequestHead = 64 * 1024;
constexpr std::size_t kMaxRequestBody = 16 << 20;
// Bounds each send, so bodyBytesSent() advances during a long answer and not just at its end.
constexpr std::size_t kSendPiece = 64 * 1024;

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    default: return "Status";
  }
}

// What one answer sends: the head, then `body` from `offset`, maybe cut or stalled.
struct Answer {
  int status = 200;
  HttpHeaders headers;
  // Points into the script's body; the shared_ptr held in serve() keeps that alive even if the
  // path is scripted anew meanwhile.
  std::string_view body;
  std::optional<std::size_t> cutAfter;
  std::optional<std::size_t> stallAfter;
};

}  // namespace

struct HttpTestServer::Impl {
  struct Connection {
    int fd = -1;
    std::thread thread;
    bool done = false;  // guarded by mu
  };

  std::string address;
  std::uint16_t port = 0;
  int listenFd = -1;
  std::thread acceptThread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, std::shared_ptr<const HttpScript>> scripts;
  std::vector<RecordedRequest> requests;
  // A list, because each serving thread holds a reference to its element, and splicing moves
  // elements between lists without invalidating it.
  std::list<Connection> connections;
  std::size_t active = 0;
  std::size_t accepted = 0;
  std::size_t tlsHandshakes = 0;
  bool released = false;
  bool stopping = false;
  std::atomic<std::uint64_t> bodySent{0};

  void listen(std::uint16_t wantedPort) {
    addrinfo hints{};
    hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.c_str(), std::to_string(wantedPort).c_str(), &hints, &found) != 0) {
      throw std::runtime_error("test server: not a numeric address: " + address);
    }
    listenFd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The :: selects the socket call, which this member function of the same name would otherwise
    // hide.
    const bool ok = listenFd >= 0 && bind(listenFd, found->ai_addr, found->ai_addrlen) == 0 &&
                    ::listen(listenFd, 64) == 0;
    freeaddrinfo(found);
    if (!ok) {
      const std::string why = std::strerror(errno);
      if (listenFd >= 0) close(listenFd);
      throw std::runtime_error("test server: cannot listen on " + address + ": " + why);
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    // With a wanted port of 0 the system picks one, so the real number has to be read back.
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&bound), &len);
    port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    // Started last: listenFd is set by now, and the throws above happen while there is no thread
    // to join.
    acceptThread = std::thread([this] { acceptLoop(); });
  }

  void acceptLoop() {
    for (;;) {
      const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      std::list<Connection> ended;
      {
        std::lock_guard lock(mu);
        // A connection accepted while stop() runs is closed here, since stop() has already gone
        // through the list and would not shut it down.
        if (stopping) {
          if (fd >= 0) close(fd);
          return;
        }
        if (fd < 0) continue;
        reapLocked(ended);
        Connection& c = connections.emplace_back();
        c.fd = fd;
        ++active;
        ++accepted;
        // Started under the lock, which serve() needs before it can set `done`; whoever sees
        // `done` therefore also sees `thread` assigned.
        c.thread = std::thread([this, &c] { serve(c); });
      }
      // Joined without the lock, so waiting for threads to exit does not hold up the others.
      joinAll(ended);
    }
  }

  // The caller holds mu. Ended connections keep their descriptor until the next accept or stop()
  // collects them.
  void reapLocked(std::list<Connection>& out) {
    for (auto it = connections.begin(); it != connections.end();) {
      // Fetched before the splice, after which `it` belongs to the other list.
      auto next = std::next(it);
      if (it->done) out.splice(out.end(), connections, it);
      it = next;
    }
  }

  static void joinAll(std::list<Connection>& list) {
    for (Connection& c : list) {
      c.thread.join();
      close(c.fd);
    }
  }

  void serve(Connection& c) {
    // A request that is malformed, too large or cut short is neither recorded nor looked up; the
    // connection just ends.
    if (auto request = readRequest(c.fd)) {
      std::shared_ptr<const HttpScript> script;
      {
        std::lock_guard lock(mu);
        // Recorded before the answer goes out, so a client that has its response can count on
        // finding the request here.
        requests.push_back(*request);
        // Without a "?" find() gives npos and the whole target is kept; "/a?x=1" becomes "/a".
        std::string path = request->target.substr(0, request->target.find('?'));
        if (auto it = scripts.find(path); it != scripts.end()) script = it->second;
        cv.notify_all();
      }
      answer(c.fd, *request, script.get());
    }
    // Ends the connection for the peer; the descriptor is closed once the thread is joined,
    // so stop() never shuts down a number that was reused.
    shutdown(c.fd, SHUT_RDWR);
    std::lock_guard lock(mu);
    c.done = true;
    --active;
    cv.notify_all();
  }

  std::optional<RecordedRequest> readRequest(int fd) {
    std::string data;
    std::size_t headEnd = std::string::npos;
    char buf[16 * 1024];
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
      // Tested before each read, so a head may exceed the limit by up to one buffer, 16 KiB, and
      // still be accepted if its end arrives in that read.
      if (data.size() > kMaxRequestHead) {
        sendAll(fd, "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n\r\n");
        return std::nullopt;
      }
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      data.append(buf, static_cast<std::size_t>(n));
      if (data.front() == 0x16) {  // a TLS handshake record: this server speaks plain HTTP
        std::lock_guard lock(mu);
        ++tlsHandshakes;
        return std::nullopt;
      }
    }
    RecordedRequest r;
    // Keeps the line break of the last header, so each header line ends in one and the search in
    // the loop below succeeds. For "GET / HTTP/1.1", "Host: x" and a blank line, headEnd is 23 and
    // the view has 25 bytes; the header runs from 16 to 23, and `at` becomes 25, which ends the
    // loop.
    std::string_view head(data.data(), headEnd + 2);
    const std::size_t lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    const std::size_t s1 = line.find(' ');
    const std::size_t s2 = line.rfind(' ');
    // The target lies between the first and the last space; with a single space both positions are
    // equal and there is no version.
    if (s1 == std::string_view::npos || s2 == s1) return std::nullopt;
    r.method = std::string(line.substr(0, s1));
    r.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
    r.version = std::string(line.substr(s2 + 1));
    for (std::size_t at = lineEnd + 2; at < head.size();) {
      const std::size_t end = head.find("\r\n", at);
      appendHeaderLine(r.headers, head.substr(at, end - at));
      at = end + 2;
    }
    // A missing or unreadable length counts as 0, which leaves the recorded body empty.
    const std::size_t length =
        static_cast<std::size_t>(parseByteCount(r.header("Content-Length").value_or("0")).value_or(0));
    if (length > kMaxRequestBody) return std::nullopt;
    // Body bytes may have arrived together with the head; the loop reads the rest, and anything
    // beyond the length is dropped.
    r.body = data.substr(headEnd + 4);
    while (r.body.size() < length) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      r.body.append(buf, static_cast<std::size_t>(n));
    }
    r.body.resize(std::min(r.body.size(), length));
    return r;
  }

  void answer(int fd, const RecordedRequest& request, const HttpScript* script) {
    Answer a;
    std::string contentRange;
    // An unscripted path and a redirect both leave the body empty and skip range, cut and stall
    // handling.
    if (!script) {
      a.status = 404;
    } else if (script->redirectTo) {
      a.status = script->redirectStatus;
      a.headers.push_back({"Location", *script->redirectTo});
    } else {
      a.status = script->status;
      a.body = script->body;
      a.cutAfter = script->cutAfter;
      a.stallAfter = script->stallAfter;
      const std::optional<std::int64_t> from =
          openRangeStart(request.header("Range").value_or(""));
      const std::size_t size = script->body.size();
      const std::string total = "/" + std::to_string(size);
      using Range = HttpScript::Range;
      if (from && script->range != Range::kIgnore) {
        std::size_t first = static_cast<std::size_t>(*from);
        if (script->range == Range::kWrong) ++first;
        if (script->range == Range::kUnsatisfiable || first >= size) {
          a.status = 416;
          a.body = {};
          a.headers.push_back({"Content-Range", "bytes */" + std::to_string(size)});
        } else {
          a.status = 206;
          a.body = a.body.substr(first);
          a.headers.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" +
                                                    std::to_string(size - 1) + total});
        }
      }
    }
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
    head += "Connection: close\r\nAccept-Ranges: bytes\r\n";
    const bool sendLength = !script || script->redirectTo || script->contentLength;
    if (sendLength) {
      // The length is that of the body after any range but before a cut: 100 bytes with cutAfter
      // 40 announce 100 and deliver 40, which the client sees as a broken transfer.
      const std::string length = script && !script->redirectTo && script->contentLengthText
                                     ? *script->contentLengthText
                                     : std::to_string(a.body.size());
      head += "Content-Length: " + length + "\r\n";
    }
    for (const HttpHeader& h : a.headers) head += h.name + ": " + h.value + "\r\n";
    if (script && !script->redirectTo) {
      for (const HttpHeader& h : script->headers) head += h.name + ": " + h.value + "\r\n";
    }
    head += "\r\n";
    if (!sendAll(fd, head)) return;
    sendBody(fd, a);
  }

  void sendBody(int fd, const Answer& a) {
    std::size_t limit = a.body.size();
    if (a.cutAfter) limit = std::min(limit, *a.cutAfter);
    std::size_t sent = 0;
    while (sent < limit) {
      // With 100 bytes and stallAfter 40, the first piece is trimmed to 40, the wait happens at
      // 40, and the other 60 follow after release. A value of 0 stalls right after the head; one
      // at or past the limit never stalls, because the loop ends first.
      if (a.stallAfter && sent == std::min(*a.stallAfter, limit)) {
        std::unique_lock lock(mu);
        // `released` is never reset, so once it is set later stalls pass straight through.
        cv.wait(lock, [&] { return released || stopping; });
        if (stopping) return;
      }
      std::size_t piece = std::min(kSendPiece, limit - sent);
      if (a.stallAfter && sent < *a.stallAfter) piece = std::min(piece, *a.stallAfter - sent);
      // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
      // by default end the test process.
      const ssize_t n = send(fd, a.body.data() + sent, piece, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
      bodySent.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    }
  }

  static bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void stop() {
    std::list<Connection> all;
    {
      std::lock_guard lock(mu);
      // Lets the destructor follow an explicit stop() without joining twice.
      if (stopping) return;
      stopping = true;
      // Wakes accept() and every connection blocked in recv, send or a stall.
      shutdown(listenFd, SHUT_RDWR);
      for (Connection& c : connections) shutdown(c.fd, SHUT_RDWR);
      cv.notify_all();
    }
    // Joined first, so no connection can be added after this; the lock must be free here because
    // the accept loop takes it to see `stopping`.
    acceptThread.join();
    {
      std::lock_guard lock(mu);
      // Moved out so that joining happens without mu, which each serving thread still needs to
      // finish; holding it would deadlock.
      all.splice(all.end(), connections);
    }
    joinAll(all);
    // Closed once the accept thread is gone, so accept4 cannot run on a reused descriptor number.
    close(listenFd);
  }
};

HttpTestServer::HttpTestServer(std::string address, std::uint16_t port)
    : impl_(std::make_unique<Impl>()) {
  impl_->address = std::move(address);
  impl_->listen(port);
}

HttpTestServer::~HttpTestServer() { stop(); }

const std::string& HttpTestServer::address() const { return impl_->address; }
std::uint16_t HttpTestServer::port() const { return impl_->port; }

std::string HttpTestServer::url(std::string_view path) const {
  const bool v6 = impl_->address.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + impl_->address + "]" : impl_->address;
  return "http://" + host + ":" + std::to_string(impl_->port) + std::string(path);
}

void HttpTestServer::script(std::string path, HttpScript script) {
  std::lock_guard lock(impl_->mu);
  // Replaces an earlier script for the path; an answer already under way keeps the old one through
  // its own shared_ptr.
  impl_->scripts[std::move(path)] = std::make_shared<const HttpScript>(std::move(script));
}

void HttpTestServer::releaseStalls() {
  std::lock_guard lock(impl_->mu);
  impl_->released = true;
  impl_->cv.notify_all();
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t HttpTestServer::requestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests.size();
}

bool HttpTestServer::waitForRequests(std::size_t count, double seconds) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, std::chrono::duration<double>(seconds),
                            [&] { return impl_->requests.size() >= count; });
}

bool HttpTestServer::waitForIdle(double seconds) const {
  // Also true before the first connection is accepted, so a test should know that its client got
  // through before relying on this.
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, std::chrono::duration<double>(seconds),
                            [&] { return impl_->active == 0; });
}

std::size_t HttpTestServer::connectionCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

std::size_t HttpTestServer::tlsHandshakeCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->tlsHandshakes;
}

std::uint64_t HttpTestServer::bodyBytesSent() const {
  return impl_->bodySent.load(std::memory_order_relaxed);
}

void HttpTestServer::stop() { impl_->stop(); }

HttpRequest loopbackRequest(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  r.schemes = SchemePolicy::kHttpOrHttps;
  r.ignoreEnvironmentProxy = true;  // a proxy of the machine running the tests is no concern
  r.connectTimeout = std::chrono::seconds(5);
  r.idleTimeout = std::chrono::seconds(10);
  return r;
}

std::string patternBody(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  // Adding 1 keeps seed 0 from giving a zero state, which xorshift would never leave.
  std::uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  for (std::size_t i = 0; i < size; i += 8) {
    // xorshift64: no short period, so a shifted copy never matches.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The last copy is shortened to what is left: a size of 10 takes 8 bytes, then 2.
    std::memcpy(out.data() + i, &x, std::min<std::size_t>(8, size - i));
  }
  return out;
}

}  // namespace quillet::platform::testing
