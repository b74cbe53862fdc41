// The libcurl client: perform() runs a transfer on the calling thread, start() on a thread of
// its own per transfer, joined when it has finished or when the client goes away.
#include <list>
#include <mutex>
#include <thread>

#include "curl_transfer.h"
#include "quillet/platform/http_client.h"

namespace quillet::platform {
namespace {

class CurlHttpClient final : public HttpClient {
 public:
  // libcurl (and the TLS library under it) is made ready by the first transfer, not here:
  // the application makes its client at start-up and its first request comes much later.
  CurlHttpClient() = default;

  ~CurlHttpClient() override {
    std::list<Running> all;
    {
      std::lock_guard lock(mu_);
      closing_ = true;
      for (Running& r : running_) r.stop.request_stop();
      all.splice(all.end(), running_);
    }
    for (Running& r : all) r.thread.join();
  }

  HttpResult perform(const HttpRequest& request, const HttpHandlers& handlers,
                     std::stop_token stop) override {
    return curl::runTransfer(request, handlers, std::move(stop));
  }

  void start(HttpRequest request, HttpHandlers handlers, std::stop_token stop, Executor& executor,
             std::function<void(HttpResult)> done) override {
    std::list<Running> ended;
    {
      std::lock_guard lock(mu_);
      reapLocked(ended);
      Running& r = running_.emplace_back();
      r.thread = std::thread(&CurlHttpClient::run, this, std::move(request), std::move(handlers),
                             std::move(stop), r.stop, &executor, std::move(done), &r.finished);
    }
    for (Running& r : ended) r.thread.join();
  }

 private:
  struct Running {
    std::thread thread;
    std::stop_source stop;
    bool finished = false;  // guarded by mu_
  };

  void run(HttpRequest request, HttpHandlers handlers, std::stop_token stop,
           std::stop_source own, Executor* executor, std::function<void(HttpResult)> done,
           bool* finished) {
    HttpResult result;
    {
      // The caller's token and the client's own both stop the transfer.
      std::stop_callback link(stop, [&own] { own.request_stop(); });
      result = curl::runTransfer(request, handlers, own.get_token());
    }
    bool post = false;
    {
      std::lock_guard lock(mu_);
      post = !closing_;
    }
    // Posted outside the lock: an executor may run the task at once, and the task may start
    // another transfer. The destructor joins this thread, so the executor is still there.
    if (post) {
      executor->post([done = std::move(done), result = std::move(result)]() mutable {
        done(std::move(result));
      });
    }
    std::lock_guard lock(mu_);
    *finished = true;
  }

  // Moves the entries of transfers that have ended onto `out`, to be joined.
  void reapLocked(std::list<Running>& out) {
    for (auto it = running_.begin(); it != running_.end();) {
      auto next = std::next(it);
      if (it->finished) out.splice(out.end(), running_, it);
      it = next;
    }
  }

  std::mutex mu_;
  std::list<Running> running_;
  bool closing_ = false;
};

}  // namespace

const char* toString(HttpError::Code code) {
  using C = HttpError::Code;
  switch (code) {
    case C::kNone: return "ok";
    case C::kInvalidRequest: return "invalid request";
    case C::kRefusedScheme: return "refused scheme";
    case C::kRefusedRedirect: return "refused redirect";
    case C::kResolveFailed: return "resolve failed";
    case C::kConnectFailed: return "connect failed";
    case C::kTlsFailed: return "tls failed";
    case C::kConnectTimeout: return "connect timeout";
    case C::kIdleTimeout: return "idle timeout";
    case C::kTotalTimeout: return "total timeout";
    case C::kCancelled: return "cancelled";
    case C::kTooLarge: return "too large";
    case C::kBadResponse: return "bad response";
    case C::kHttpStatus: return "http status";
    case C::kAborted: return "aborted";
    case C::kNetwork: return "network";
  }
  return "unknown";
}

std::unique_ptr<HttpClient> makeCurlHttpClient() { return std::make_unique<CurlHttpClient>(); }

}  // namespace quillet::platform
