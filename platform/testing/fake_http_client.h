// An HttpClient for unit tests of its callers: answers from a script per address, without
// sockets, and records every request. It keeps the client's promises that callers rely on:
// the head before the body, the body in pieces, the byte cap, failOnHttpError, handlers that
// stop, the stop token, and `done` posted to the named executor. Scheme, redirect, pinning and
// proxy rules are the real client's business and are not imitated.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "quillet/platform/http_client.h"

namespace quillet::platform::testing {

class FakeHttpClient final : public HttpClient {
 public:
  struct Reply {
    int status = 200;
    HttpHeaders headers;
    std::string body;
    // The announced length; none sends the length of `body`, -1 announces none.
    std::optional<std::int64_t> contentLength;
    // When not ok, the transfer fails with this error after `failAfter` body bytes (before the
    // head when failAfter is none), as a dropped connection or a time-out would.
    HttpError error;
    std::optional<std::size_t> failAfter;
    std::size_t pieceBytes = 64 * 1024;
  };

  // Queues a reply for `url`; replies for one address are used in order, the last one again
  // and again. An address without a reply fails with kConnectFailed.
  void reply(const std::string& url, Reply reply);

  std::vector<HttpRequest> requests() const;

  // Runs the request at once on the calling thread.
  HttpResult perform(const HttpRequest& request, const HttpHandlers& handlers = {},
                     std::stop_token stop = {}) override;
  // Runs the request at once on the calling thread and posts `done` to `executor`.
  void start(HttpRequest request, HttpHandlers handlers, std::stop_token stop, Executor& executor,
             std::function<void(HttpResult)> done) override;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Reply>> replies_;
  std::vector<HttpRequest> requests_;
};

}  // namespace quillet::platform::testing
