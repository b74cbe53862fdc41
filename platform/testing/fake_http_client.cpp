/*
 * Plays back scripted replies by address, applying the request's limits and the caller's handlers
 * in the order head, status, body. perform does the whole exchange on the calling thread; start
 * runs it there too and posts only the result. The mutex guards the script and the request log and
 * is released before a handler runs, so handlers may call back into the client.
 */
#include "testing/fake_http_client.h"

#include <algorithm>

namespace quillet::platform::testing {

using Code = HttpError::Code;

void FakeHttpClient::reply(const std::string& url, Reply reply) {
  std::lock_guard lock(mu_);
  replies_[url].push_back(std::move(reply));
}

std::vector<HttpRequest> FakeHttpClient::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

HttpResult FakeHttpClient::perform(const HttpRequest& request, const HttpHandlers& handlers,
                                   std::stop_token stop) {
  HttpResult result;
  // A request stopped this early is not recorded and uses up no reply.
  if (stop.stop_requested()) {
    result.error = HttpError(Code::kCancelled, "cancelled");
    return result;
  }
  Reply reply;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    auto it = replies_.find(request.url);
    if (it == replies_.end() || it->second.empty()) {
      result.error = HttpError(Code::kConnectFailed, "no reply scripted for " + request.url);
      return result;
    }
    reply = it->second.front();
    // The last reply stays and repeats: with A and B scripted, three requests get A, B, B.
    if (it->second.size() > 1) it->second.erase(it->second.begin());
  }
  // Without failAfter the error comes before the head. With it, the head and that many body bytes
  // are delivered first, and the error is set after the loop.
  if (!reply.error.ok() && !reply.failAfter) {
    result.error = reply.error;
    return result;
  }
  HttpResponseHead head;
  head.status = reply.status;
  head.headers = reply.headers;
  head.url = request.url;
  const std::int64_t announced =
      reply.contentLength.value_or(static_cast<std::int64_t>(reply.body.size()));
  // A negative contentLength announces nothing, so only the running count in the loop can enforce
  // the limit.
  if (announced >= 0) {
    head.contentLength = announced;
    head.headers.push_back({"Content-Length", std::to_string(announced)});
  }
  result.head = head;
  if (head.contentLength && *head.contentLength > request.maxBodyBytes) {
    result.error = HttpError(Code::kTooLarge, "announced body over the limit");
    return result;
  }
  if (handlers.onHead && !handlers.onHead(head)) {
    result.error = HttpError(Code::kAborted, "stopped by the caller after the head");
    return result;
  }
  if (request.failOnHttpError && head.status >= 400) {
    result.error = HttpError(Code::kHttpStatus, "status " + std::to_string(head.status), head.status);
    return result;
  }
  const std::size_t end = std::min(reply.body.size(), reply.failAfter.value_or(reply.body.size()));
  for (std::size_t at = 0; at < end;) {
    if (stop.stop_requested()) {
      result.error = HttpError(Code::kCancelled, "cancelled");
      return result;
    }
    // At least one byte per piece, since a pieceBytes of 0 would never advance `at`.
    std::size_t n = std::min(std::max<std::size_t>(reply.pieceBytes, 1), end - at);
    const std::int64_t room = request.maxBodyBytes - result.bodyBytes;
    const bool over = static_cast<std::int64_t>(n) > room;
    // With a limit of 10 and 15 unannounced bytes in pieces of 4, the third piece is cut to 2: the
    // caller gets 10 bytes, then kTooLarge.
    if (over) n = static_cast<std::size_t>(room);
    const std::string_view piece(reply.body.data() + at, n);
    if (handlers.onBody) {
      if (n > 0 && !handlers.onBody(piece)) {
        result.error = HttpError(Code::kAborted, "stopped by the caller during the body");
        return result;
      }
    } else {
      result.body += piece;
    }
    result.bodyBytes += static_cast<std::int64_t>(n);
    if (over) {
      result.error = HttpError(Code::kTooLarge, "body over the limit");
      return result;
    }
    at += n;
    if (handlers.onProgress) {
      handlers.onProgress({.received = result.bodyBytes, .expected = head.contentLength});
    }
  }
  if (!reply.error.ok()) result.error = reply.error;
  return result;
}

void FakeHttpClient::start(HttpRequest request, HttpHandlers handlers, std::stop_token stop,
                           Executor& executor, std::function<void(HttpResult)> done) {
  // The handlers have already run by the time this is posted. `mutable` lets the task move the
  // result out.
  executor.post([done = std::move(done), result = perform(request, handlers, stop)]() mutable {
    done(std::move(result));
  });
}

}  // namespace quillet::platform::testing
