// The helper server's transport: Boost.Beast WebSockets on Asio, all state on one strand.
#include "quillet/audiokit/helper_server.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "helper_protocol.h"
#include "quillet/audiokit/audio_kit.h"
#include "quillet/audiokit/log.h"

namespace quillet::audiokit {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using namespace std::chrono_literals;

constexpr size_t kMaxMessage = 65536;
constexpr size_t kMaxWaiting = 16;
// Connections held at once, whatever their state: far more than the pages of any browser,
// and at most a quarter of the process's descriptors, so that a local client that keeps
// connections open cannot leave the rest of the application without files and sockets.
constexpr size_t kMaxConnections = 64;
constexpr auto kHandshakeLimit = 5s;
// A page that stops reading must not make the server hold its audio without limit: beyond
// this many queued frames (one second) new frames for that page are dropped. Text messages
// are never dropped; instead, while this many of them wait to go out, the page's next
// message is not read until they drain, so the page itself is held back.
constexpr size_t kAudioBacklog = 10;
constexpr size_t kTextBacklog = 64;

// The platform Executor over the server's strand, so that the capture flow's timers run there.
class StrandExecutor final : public platform::Executor {
 public:
  explicit StrandExecutor(Strand strand) : strand_(std::move(strand)) {}

  void post(platform::Task task) override { asio::post(strand_, std::move(task)); }

  platform::TimerHandle postAfter(platform::Duration delay, platform::Task task) override {
    auto handle = platform::TimerHandle::make();
    auto timer = std::make_shared<asio::steady_timer>(strand_, delay);
    timer->async_wait([timer, flag = handle.flag(), task = std::move(task)](beast::error_code ec) {
      if (!ec && !flag->load()) task();
    });
    return handle;
  }

  platform::TimerHandle repeat(platform::Duration interval, platform::Duration, platform::Task task) override {
    auto handle = platform::TimerHandle::make();
    arm(std::make_shared<asio::steady_timer>(strand_), interval, handle.flag(),
        std::make_shared<platform::Task>(std::move(task)));
    return handle;
  }

  bool isCurrent() const override { return strand_.running_in_this_thread(); }
  const platform::Clock& clock() const override { return platform::systemClock(); }

 private:
  static void arm(std::shared_ptr<asio::steady_timer> timer, platform::Duration interval,
                  std::shared_ptr<std::atomic<bool>> flag, std::shared_ptr<platform::Task> task) {
    timer->expires_after(interval);
    timer->async_wait([timer, interval, flag, task](beast::error_code ec) {
      if (ec || flag->load()) return;
      (*task)();
      if (!flag->load()) arm(timer, interval, flag, task);
    });
  }

  Strand strand_;
};

// One connection: waiting, then handshaking, then open, then dropped.
class Client final : public HelperPeer, public std::enable_shared_from_this<Client> {
 public:
  // `held` counts the connections whose sockets are open, this one until it closes.
  Client(tcp::socket socket, std::shared_ptr<std::atomic<size_t>> held)
      : ws(std::move(socket)), held_(std::move(held)) {
    ws.read_message_max(kMaxMessage);
    ++*held_;
  }
  ~Client() override { release(); }

  const std::string& origin() const override { return origin_; }
  bool isOpen() const override { return open; }
  void sendText(std::string text) override {
    auto bytes = std::make_shared<const std::string>(std::move(text));
    enqueue(false, bytes, asio::buffer(*bytes));
  }
  void sendBinary(Frame bytes) override {
    if (closed) return;
    if (audioQueued_ >= kAudioBacklog) {
      if (!dropping_) log("Page is not reading its audio; dropping frames (" + origin_ + ")");
      dropping_ = true;
      return;
    }
    ++audioQueued_;
    enqueue(true, bytes, asio::buffer(*bytes));
  }

  // Whether so many text messages wait to go out that the page's next message should not
  // be read yet; `resume` is then called once they have drained (or the connection broke).
  bool holdReading(std::function<void()> resume) {
    if (textQueued_ < kTextBacklog) return false;
    resume_ = std::move(resume);
    return true;
  }

  // Closes the connection: at once when nothing is being sent, else once the messages
  // already queued are out (at most a second later), so that a last "stopped" arrives.
  void cancel() {
    if (closed) return;
    closed = true;
    if (!writing_) return closeSocket();
    flushTimer_ = std::make_shared<asio::steady_timer>(ws.get_executor(), std::chrono::seconds(1));
    flushTimer_->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->closeSocket();
    });
  }

  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::empty_body>> request;
  std::shared_ptr<http::response<http::string_body>> refusal;
  std::string origin_;
  bool open = false;
  bool closed = false;

 private:
  struct Outgoing {
    bool binary;
    std::shared_ptr<const void> owner;
    asio::const_buffer bytes;
  };

  // Messages go out in order, one write at a time, without waiting for the caller.
  void closeSocket() {
    if (flushTimer_) flushTimer_->cancel();
    beast::error_code ec;
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws.next_layer().close(ec);
    release();
  }
  void release() {
    if (!released_) --*held_;
    released_ = true;
  }

  void enqueue(bool binary, std::shared_ptr<const void> owner, asio::const_buffer bytes) {
    if (closed) return;
    if (!binary) ++textQueued_;
    out_.push_back({binary, std::move(owner), bytes});
    pump();
  }
  void sent(bool binary) {
    if (binary) {
      if (--audioQueued_ == 0) dropping_ = false;
    } else {
      --textQueued_;
    }
    if (resume_ && textQueued_ < kTextBacklog / 2) std::exchange(resume_, nullptr)();
  }
  void pump() {
    if (writing_) return;
    if (out_.empty()) {
      if (closed) closeSocket();
      return;
    }
    writing_ = true;
    ws.binary(out_.front().binary);
    ws.async_write(out_.front().bytes, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (ec) {
        // The receive side notices the broken connection and drops it.
        self->out_.clear();
        self->audioQueued_ = self->textQueued_ = 0;
        self->dropping_ = false;
        if (self->closed) self->closeSocket();
        if (self->resume_) std::exchange(self->resume_, nullptr)();
        return;
      }
      const bool binary = self->out_.front().binary;
      self->out_.pop_front();
      self->sent(binary);
      self->pump();
    });
  }

  std::deque<Outgoing> out_;
  size_t audioQueued_ = 0;  // binary messages in out_
  size_t textQueued_ = 0;   // text messages in out_
  bool dropping_ = false;   // frames were dropped since the audio backlog last emptied
  std::function<void()> resume_;
  bool writing_ = false;
  std::shared_ptr<asio::steady_timer> flushTimer_;
  std::shared_ptr<std::atomic<size_t>> held_;
  bool released_ = false;
};

size_t connectionLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxConnections;
  return std::clamp<size_t>(static_cast<size_t>(limit.rlim_cur / 4), 1, kMaxConnections);
}

bool peerWentAway(const beast::error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::error::connection_aborted || ec == beast::error::timeout;
}

}  // namespace

struct HelperServer::Impl {
  struct StatusBox {
    std::function<void(const HelperStatus&)> onStatus;  // touched only on the main loop
  };

  Impl(platform::MainLoop& main, std::unique_ptr<SystemAudioCapture> captureIn, HelperServices services)
      : main(main),
        statusBox(std::make_shared<StatusBox>()),
        status([this](const HelperStatus& s) { deliver(s); }),
        capture(captureIn ? std::move(captureIn) : std::make_unique<SystemAudioCapture>(main)),
        listenRetry(services.listenRetry),
        protocol(executor, *capture, status, std::move(services)) {
    // The capture's callbacks come from its own queue (frames, failures) and from the main
    // loop (rebuild requests); each hops onto the strand. The capture is destroyed before
    // the strand's io_context, so these never outlive it.
    capture->onFrame = [this](const std::vector<uint8_t>& frame) {
      asio::post(strand, [this, bytes = std::make_shared<const std::vector<uint8_t>>(frame)] {
        protocol.sendAudio(bytes);
      });
    };
    capture->onFailed = [this](const std::string& text) {
      asio::post(strand, [this, text] { protocol.captureFailed(text); });
    };
    capture->restartHandler = [this] { asio::post(strand, [this] { capture->rebuild(); }); };
    thread = std::thread([this] {
      pthread_setname_np(pthread_self(), "server");
      io.run();
    });
  }

  ~Impl() {
    shutdown();
    work.reset();
    io.stop();
    thread.join();
  }

  void deliver(const HelperStatus& s) {
    main.post([box = statusBox, s] {
      if (box->onStatus) box->onStatus(s);
    });
  }

  int openClients() const {
    int n = 0;
    for (const auto& [key, c] : clients) n += c->open;
    return n;
  }

  // --- listening ---

  void startListening() {
    if (listener) return;
    retry.cancel();
    const uint16_t port = AudioKit::config().port();
    const std::string portText = std::to_string(port);
    auto acceptor = std::make_unique<tcp::acceptor>(strand);
    beast::error_code ec;
    // Closed on exec: processes the application starts (the web engine's among them) must
    // not inherit the listening socket, keep the port taken or accept its connections.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ec.assign(errno, boost::system::system_category());
    } else {
      acceptor->assign(tcp::v4(), fd, ec);
      if (ec) ::close(fd);
    }
    if (ec) {
      status.set(&HelperStatus::server, ServerState::failed("Could not listen on port " + portText + ": " + ec.message()));
      return;
    }
    acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    acceptor->bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    // accept() must not block when a connection went away between the wake-up and accept4.
    if (!ec) acceptor->native_non_blocking(true, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      const std::string reason = ec == asio::error::address_in_use
                                     ? "Port " + portText + " is already in use (is another copy running?)"
                                     : "Could not listen on port " + portText;
      log(reason + ": " + ec.message());
      status.set(&HelperStatus::server, ServerState::failed(reason));
      retry = executor.postAfter(listenRetry, [this] {
        if (!listener) startListening();
      });
      return;
    }
    listener = std::move(acceptor);
    maxConnections = connectionLimit();
    ++generation;
    log("Listening on ws://127.0.0.1:" + portText + "/");
    status.set(&HelperStatus::server, ServerState::listening());
    accept(generation);
  }

  void cancelListener() {
    retry.cancel();
    if (!listener) return;
    beast::error_code ec;
    listener->close(ec);
    listener.reset();
    ++generation;
    if (status.get().server == ServerState::listening()) status.set(&HelperStatus::server, ServerState::stopped());
  }

  // Waits for a connection, then takes it with accept4 so that it is close-on-exec from the
  // start: Asio's own accept leaves a moment in which a process started meanwhile (the web
  // engine's, say) would inherit it.
  void accept(uint64_t gen) {
    listener->async_wait(tcp::acceptor::wait_read, [this, gen](beast::error_code ec) {
      if (gen != generation || !listener) return;
      int fd = -1;
      if (!ec) {
        fd = ::accept4(listener->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) ec.assign(errno, boost::system::system_category());
      }
      // Taken by someone else, or gone before we got to it: wait for the next.
      if (ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::connection_aborted ||
          ec == asio::error::interrupted) {
        return accept(gen);
      }
      if (ec) {
        // Out of descriptors and the like: try again shortly rather than spin.
        log("Accept error: " + ec.message());
        executor.postAfter(100ms, [this, gen] {
          if (gen == generation && listener) accept(gen);
        });
        return;
      }
      tcp::socket socket(strand);
      socket.assign(tcp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
        log("Accept error: " + ec.message());
      } else {
        newConnection(std::move(socket));
      }
      accept(gen);
    });
  }

  // --- connections ---

  void newConnection(tcp::socket socket) {
    if (*held >= maxConnections) {
      // Refused at once: the connection holds its descriptor no longer than this. One line
      // per run of refusals, so that a client that keeps trying does not fill the log.
      if (!refusing) log("Too many connections open (" + std::to_string(maxConnections) + "); refusing new ones");
      refusing = true;
      beast::error_code ec;
      socket.close(ec);
      return;
    }
    refusing = false;
    if (waiting.size() >= kMaxWaiting) {
      log("Too many connections waiting; refused one");
      beast::error_code ec;
      socket.close(ec);
      return;
    }
    auto client = std::make_shared<Client>(std::move(socket), held);
    clients.emplace(client.get(), client);
    waiting.push_back(client);
    beginNextHandshake();
  }

  void beginNextHandshake() {
    if (handshaking || waiting.empty()) return;
    auto client = waiting.front();
    waiting.pop_front();
    handshaking = client;
    handshakeOrigin.reset();
    client->request.emplace();
    http::async_read(client->ws.next_layer(), client->buffer, *client->request,
                     [this, client](beast::error_code ec, size_t) { onRequest(client, ec); });
    handshakeTimer = executor.postAfter(kHandshakeLimit, [this, weak = std::weak_ptr<Client>(client)] {
      auto c = weak.lock();
      if (c && handshaking == c) {
        log("Handshake timed out; closed");
        drop(c);
      }
    });
  }

  // The upgrade decision: the first Origin header, whatever the case of its name.
  void onRequest(const std::shared_ptr<Client>& client, beast::error_code ec) {
    if (!clients.count(client.get())) return;
    if (ec) return drop(client);
    const auto& request = client->request->get();
    std::optional<std::string> origin;
    for (const auto& field : request) {
      if (beast::iequals(field.name_string(), "Origin")) {
        origin = std::string(field.value());
        break;
      }
    }
    if (!AudioKit::config().isOriginAllowed(origin)) {
      log("Rejected connection from origin " + origin.value_or("(none)"));
      auto response = std::make_shared<http::response<http::string_body>>(http::status::forbidden, request.version());
      response->set(http::field::connection, "close");
      response->body() = "Forbidden\n";
      response->prepare_payload();
      client->refusal = response;
      http::async_write(client->ws.next_layer(), *response,
                        [this, client](beast::error_code, size_t) { drop(client); });
      return;
    }
    handshakeOrigin = origin.value_or("");
    client->ws.async_accept(request, [this, client](beast::error_code acceptError) {
      if (!clients.count(client.get())) return;
      if (acceptError) return drop(client);
      onReady(client);
    });
  }

  void onReady(const std::shared_ptr<Client>& client) {
    if (handshaking != client || !handshakeOrigin) {
      log("Connection ready without an accepted handshake; closed");
      return drop(client);
    }
    const std::string origin = *handshakeOrigin;
    handshaking.reset();
    handshakeOrigin.reset();
    handshakeTimer.cancel();
    beginNextHandshake();
    client->open = true;
    client->origin_ = origin;
    client->request.reset();
    client->buffer.clear();
    log("Client connected (" + origin + ")");
    status.set(&HelperStatus::clients, openClients());
    protocol.greet(client);
    receive(client);
  }

  void receive(const std::shared_ptr<Client>& client) {
    client->ws.async_read(client->buffer, [this, client](beast::error_code ec, size_t) {
      if (!clients.count(client.get())) return;
      if (ec == websocket::error::closed) return drop(client);  // the page sent a close frame
      if (ec) {
        if (peerWentAway(ec))
          log("Client disconnected (" + client->origin_ + ")");
        else
          log("Receive error: " + ec.message());
        return drop(client);
      }
      if (client->ws.got_text()) {
        const auto data = client->buffer.data();
        protocol.handleText(std::string_view(static_cast<const char*>(data.data()), data.size()), client);
      }
      client->buffer.consume(client->buffer.size());
      if (!client->open) return;
      const bool held = client->holdReading([this, weak = std::weak_ptr<Client>(client)] {
        asio::post(strand, [this, weak] {
          auto c = weak.lock();
          if (c && clients.count(c.get()) && c->open) receive(c);
        });
      });
      if (!held) receive(client);
    });
  }

  void drop(const std::shared_ptr<Client>& client) {
    std::erase(waiting, client);
    if (handshaking == client) {
      handshaking.reset();
      handshakeOrigin.reset();
      handshakeTimer.cancel();
      beginNextHandshake();
    }
    if (!clients.erase(client.get())) {
      client->cancel();
      return;
    }
    client->open = false;
    protocol.dropped(client);
    status.set(&HelperStatus::clients, openClients());
    client->cancel();
  }

  void forgetConnections() {
    handshaking.reset();
    handshakeOrigin.reset();
    handshakeTimer.cancel();
    waiting.clear();
    auto all = std::move(clients);
    clients.clear();
    for (auto& [key, c] : all) {
      c->open = false;
      protocol.dropped(c);
      c->cancel();
    }
    status.set(&HelperStatus::clients, 0);
  }

  // --- owner's calls ---

  void restart() {
    protocol.stopCapture(true);
    forgetConnections();
    cancelListener();
    startListening();
  }

  void shutdown() {
    auto run = [this] {
      protocol.stopCapture(false);
      cancelListener();
      forgetConnections();
    };
    if (strand.running_in_this_thread()) return;  // would wait on itself
    std::promise<void> done;
    asio::post(strand, [&] {
      run();
      done.set_value();
    });
    done.get_future().wait();
  }

  // The io_context is declared first so that it is destroyed last: everything else may
  // still hold work or sockets on it.
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  Strand strand{asio::make_strand(io)};
  StrandExecutor executor{strand};
  platform::MainLoop& main;
  std::shared_ptr<StatusBox> statusBox;
  HelperStatusKeeper status;
  std::map<Client*, std::shared_ptr<Client>> clients;
  std::deque<std::shared_ptr<Client>> waiting;
  std::shared_ptr<Client> handshaking;
  std::optional<std::string> handshakeOrigin;
  platform::TimerHandle handshakeTimer;
  platform::TimerHandle retry;
  std::unique_ptr<tcp::acceptor> listener;
  uint64_t generation = 0;
  // Connections whose sockets are open, also those dropped and still sending their last
  // messages; shared with them, as they may outlive this object inside the io_context.
  std::shared_ptr<std::atomic<size_t>> held = std::make_shared<std::atomic<size_t>>(0);
  size_t maxConnections = kMaxConnections;
  bool refusing = false;  // the last connection was refused for the limit
  std::unique_ptr<SystemAudioCapture> capture;
  platform::Duration listenRetry;
  HelperProtocol protocol;
  std::thread thread;
};

HelperServer::HelperServer(platform::MainLoop& main) : HelperServer(main, nullptr, HelperServices{}) {}

HelperServer::HelperServer(platform::MainLoop& main, std::unique_ptr<SystemAudioCapture> capture,
                           HelperServices services)
    : impl_(std::make_shared<Impl>(main, std::move(capture), std::move(services))) {}

HelperServer::~HelperServer() = default;

void HelperServer::setOnStatus(std::function<void(const HelperStatus&)> onStatus) {
  impl_->statusBox->onStatus = std::move(onStatus);
}

void HelperServer::start() {
  asio::post(impl_->strand, [impl = impl_.get()] { impl->startListening(); });
}

void HelperServer::restart() {
  asio::post(impl_->strand, [impl = impl_.get()] { impl->restart(); });
}

void HelperServer::shutdown() { impl_->shutdown(); }

}  // namespace quillet::audiokit
