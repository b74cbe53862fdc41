// A browser-like WebSocket client for the helper server's tests (Boost.Beast, blocking calls
// with time limits, so that a misbehaving server fails a test instead of hanging it).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace quillet::audiokit::testing {

class WsClient {
 public:
  struct Message {
    bool binary = false;
    std::string data;
  };

  WsClient();
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  // TCP connect and WebSocket handshake to ws://127.0.0.1:<port>/ with this Origin header
  // (none when absent; `originHeaderName` spells the header's name). Returns the HTTP status
  // of the answer: 101 when the connection is open, 403 when refused, 0 on other failures.
  int connect(uint16_t port, const std::optional<std::string>& origin,
              const std::string& originHeaderName = "Origin");
  // Only the TCP connection, no handshake. False when it could not connect.
  bool connectRaw(uint16_t port);
  // For a raw connection: true once the server has closed it (within `limit`).
  bool waitForServerClose(std::chrono::milliseconds limit);

  bool sendText(const std::string& text);
  bool sendBinary(const std::string& bytes);

  // The next message, or nothing on time-out, close or error (see closed()).
  std::optional<Message> read(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The next text message, skipping (and counting) binary messages on the way.
  std::optional<std::string> readText(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Counts binary messages arriving within `window`, stopping early at a text message.
  int countBinary(std::chrono::milliseconds window, size_t* lastSize = nullptr);

  // Stops taking messages off the connection, as a page that stalls would, and resumes.
  void pauseReading();
  void resumeReading();

  bool closed() const { return closed_; }
  int binariesSeen() const { return binaries_; }

  // Sends a close frame and waits briefly for the server's answer.
  void close();
  // Drops the TCP connection without a close frame.
  void abort();

 private:
  bool send(bool binary, const std::string& bytes);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool closed_ = false;
  int binaries_ = 0;
};

// A port on 127.0.0.1 that was free a moment ago.
uint16_t freeLoopbackPort();

}  // namespace quillet::audiokit::testing
