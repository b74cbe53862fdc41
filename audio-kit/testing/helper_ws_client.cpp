/*
 * Wraps asynchronous Beast operations in blocking calls that give up after a limit. connectRaw
 * opens the socket; connect adds the handshake and then starts a read loop that rearms itself
 * after each message. read, readText and countBinary take from the queue that loop fills and never
 * touch the stream. The queue and the ended flag are shared under the mutex, while the buffer and
 * the pause flags stay on the stream's thread. waitForServerClose reads the socket directly, so it
 * belongs after connectRaw, where no read loop runs.
 */
#include "testing/helper_ws_client.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace quillet::audiokit::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The stream lives on a thread of its own that reads every message into a queue; the test's
// calls post their work to that thread and wait for it with a time limit.
struct WsClient::Impl {
  asio::io_context io;
  // Keeps io.run() from returning while nothing is pending; without it the thread would end at
  // once and later posts would never run.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  websocket::stream<tcp::socket> ws{io};
  beast::flat_buffer buffer;
  // Starts running during construction, so io and its work guard have to be declared before it.
  std::thread thread{[this] { io.run(); }};

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Message> messages;
  bool ended = false;  // the read loop stopped: closed or failed
  bool paused = false;  // stream thread only
  bool parked = false;  // paused with no read pending; stream thread only

  ~Impl() {
    // Posted before the guard is released, since run() could otherwise return without closing the
    // socket. The close makes a pending read finish with an error, which ends the read loop and
    // lets join() return.
    asio::post(io, [this] {
      beast::error_code ec;
      ws.next_layer().close(ec);
    });
    work.reset();
    thread.join();
  }

  // Runs `op` on the stream's thread and waits for its result, at most `limit`.
  template <class Op>
  std::optional<beast::error_code> call(Op op, std::chrono::milliseconds limit) {
    // Shared with the completion handler, so an operation that finishes after the time limit still
    // has a promise to set. An empty result means time-out; an error code means the operation
    // finished.
    auto result = std::make_shared<std::promise<beast::error_code>>();
    auto future = result->get_future();
    asio::post(io, [op = std::move(op), result]() mutable { op([result](beast::error_code ec) { result->set_value(ec); }); });
    if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  void readLoop() {
    ws.async_read(buffer, [this](beast::error_code ec, size_t) {
      // Still held when readLoop() is called below; that is no deadlock, because Asio never runs a
      // completion handler inside the call that starts the operation.
      std::lock_guard lock(mu);
      if (ec) {
        ended = true;
      } else {
        messages.push_back({ws.got_binary(), beast::buffers_to_string(buffer.data())});
        // async_read appends to the buffer, so without this the next message would begin with the
        // bytes of this one.
        buffer.consume(buffer.size());
      }
      cv.notify_all();
      if (ec) return;
      if (paused)
        parked = true;
      else
        readLoop();
    });
  }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() = default;

bool WsClient::connectRaw(uint16_t port) {
  auto r = impl_->call(
      [this, port](auto done) {
        impl_->ws.next_layer().async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), done);
      },
      std::chrono::seconds(5));
  return r && !*r;
}

int WsClient::connect(uint16_t port, const std::optional<std::string>& origin, const std::string& originHeaderName) {
  if (!connectRaw(port)) return 0;
  impl_->ws.set_option(websocket::stream_base::decorator([origin, originHeaderName](websocket::request_type& req) {
    req.set(http::field::user_agent, "QuilletTest/1.0");
    if (origin) req.set(originHeaderName, *origin);
  }));
  auto response = std::make_shared<websocket::response_type>();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  auto r = impl_->call([this, response, host](auto done) { impl_->ws.async_handshake(*response, host, "/", done); },
                       std::chrono::seconds(10));
  if (!r) return 0;
  // A declined upgrade is reported as an error but still fills the response, so a server's 403 is
  // returned as 403.
  if (*r) {
    closed_ = true;
    return static_cast<int>(response->result_int());
  }
  asio::post(impl_->io, [this] { impl_->readLoop(); });
  return 101;
}

// Waits on a one-byte read: end of stream or a reset counts as closed, while a byte that arrives,
// another error or a time-out gives false.
bool WsClient::waitForServerClose(std::chrono::milliseconds limit) {
  auto byte = std::make_shared<char>();
  auto r = impl_->call(
      [this, byte](auto done) {
        impl_->ws.next_layer().async_read_some(asio::buffer(byte.get(), 1),
                                               [done, byte](beast::error_code ec, size_t) { done(ec); });
      },
      limit);
  return r && (*r == asio::error::eof || *r == asio::error::connection_reset);
}

// Returns once the flag is set. A read already in flight can still queue one more message before
// the loop parks.
void WsClient::pauseReading() {
  impl_->call(
      [this](auto done) {
        impl_->paused = true;
        done({});
      },
      std::chrono::seconds(5));
}

void WsClient::resumeReading() {
  asio::post(impl_->io, [this] {
    impl_->paused = false;
    // Restarts the loop only if it parked. When resumed before the pending read finished, that
    // read carries on the loop, and a second one beside it would break Beast's limit of one read
    // at a time.
    if (std::exchange(impl_->parked, false)) impl_->readLoop();
  });
}

bool WsClient::sendText(const std::string& text) { return send(false, text); }
bool WsClient::sendBinary(const std::string& bytes) { return send(true, bytes); }

bool WsClient::send(bool binary, const std::string& bytes) {
  // The write refers to these bytes until it completes, which may be after the call timed out, so
  // the handler shares their ownership.
  auto data = std::make_shared<std::string>(bytes);
  auto r = impl_->call(
      [this, data, binary](auto done) {
        impl_->ws.binary(binary);
        impl_->ws.async_write(asio::buffer(*data), [done, data](beast::error_code ec, size_t) { done(ec); });
      },
      std::chrono::seconds(5));
  return r && !*r;
}

std::optional<WsClient::Message> WsClient::read(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_for(lock, limit, [this] { return !impl_->messages.empty() || impl_->ended; });
  // Messages queued before the connection ended are still handed out; closed_ turns true only once
  // the queue is empty.
  if (impl_->messages.empty()) {
    closed_ = impl_->ended;
    return std::nullopt;
  }
  Message m = std::move(impl_->messages.front());
  impl_->messages.pop_front();
  if (m.binary) ++binaries_;
  return m;
}

std::optional<std::string> WsClient::readText(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // All skipped messages share one deadline. Past it the wait is clamped to zero, which still
    // takes messages already queued.
    auto m = read(std::max(left, std::chrono::milliseconds(0)));
    if (!m) return std::nullopt;
    if (!m->binary) return m->data;
  }
}

// Messages already queued count even with a zero window. lastSize is left untouched when no binary
// message is counted.
int WsClient::countBinary(std::chrono::milliseconds window, size_t* lastSize) {
  const auto deadline = std::chrono::steady_clock::now() + window;
  int n = 0;
  std::unique_lock lock(impl_->mu);
  while (true) {
    impl_->cv.wait_until(lock, deadline, [this] { return !impl_->messages.empty() || impl_->ended; });
    if (impl_->messages.empty()) break;
    if (!impl_->messages.front().binary) break;  // leave the text for readText
    if (lastSize) *lastSize = impl_->messages.front().data.size();
    impl_->messages.pop_front();
    ++n;
    ++binaries_;
  }
  closed_ = impl_->ended && impl_->messages.empty();
  return n;
}

void WsClient::close() {
  impl_->call([this](auto done) { impl_->ws.async_close(websocket::close_code::normal, done); },
              std::chrono::seconds(2));
  closed_ = true;
}

void WsClient::abort() {
  impl_->call(
      [this](auto done) {
        beast::error_code ec;
        impl_->ws.next_layer().close(ec);
        done(ec);
      },
      std::chrono::seconds(2));
  closed_ = true;
}

uint16_t freeLoopbackPort() {
  asio::io_context io;
  // Port 0 lets the system choose; the acceptor closes on return, so the port is not reserved for
  // the caller.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace quillet::audiokit::testing
