// The self-hosted AI relay: page requests, and completions run on a few worker threads.
//
// The server's name is looked up once, and the request is sent to exactly the addresses
// that were found local, on every attempt: a name that answers a local address to the check
// and another one to the connection (DNS rebinding) cannot carry the key and the prompt
// anywhere else. Nothing goes through a proxy, no redirect is followed, and the body stops
// being received as soon as it passes the cap.
#include <arpa/inet.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "quillet/audiokit/log.h"
#include "quillet/graphemes.h"
#include "quillet/text.h"
#include "quillet/web-services/local_ai.h"

namespace quillet {
namespace {

using platform::HttpError;
using Code = platform::HttpError::Code;

constexpr std::int64_t kDefaultMaxTokens = 2000;
constexpr std::int64_t kMaxTokensLimit = 32000;
constexpr std::int64_t kDefaultTimeoutSeconds = 120;
constexpr std::size_t kMaxKeyCharacters = 1000;
constexpr int kMaxResends = 3;
constexpr std::string_view kInvalidBase = "The API base URL isn't valid. Check it in Settings → AI.";

// The numeric text of a resolved address, for pinning; none for another family.
std::optional<std::string> addressText(const LocalAI::ResolvedAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.family == LocalAI::ResolvedAddress::Family::ipv4 && address.bytes.size() == 4) {
    if (inet_ntop(AF_INET, address.bytes.data(), text, sizeof text)) return std::string(text);
  } else if (address.family == LocalAI::ResolvedAddress::Family::ipv6 && address.bytes.size() == 16) {
    if (inet_ntop(AF_INET6, address.bytes.data(), text, sizeof text)) return std::string(text);
  }
  return std::nullopt;
}

bool hasControlOrFormat(std::string_view text);

}  // namespace

int networkErrorCode(const HttpError& error) {
  switch (error.code()) {
    case Code::kConnectTimeout:
    case Code::kIdleTimeout:
    case Code::kTotalTimeout: return LocalAI::timedOut;
    case Code::kResolveFailed: return LocalAI::cannotFindHost;
    case Code::kConnectFailed: return LocalAI::cannotConnectToHost;
    case Code::kNetwork: return LocalAI::networkConnectionLost;
    case Code::kTlsFailed: return LocalAI::secureConnectionFailed;
    case Code::kCancelled: return -999;  // the platform's "cancelled"
    case Code::kBadResponse: return -1011;  // "bad server response"
    default: return -1;  // "unknown"
  }
}

// A fixed set of threads taking completions in order of arrival.
struct LocalAIClient::Workers {
  std::mutex mu;
  std::condition_variable wake;
  std::deque<std::function<void(std::stop_token)>> jobs;
  std::stop_source stop;
  std::vector<std::thread> threads;

  explicit Workers(int count) {
    for (int i = 0; i < std::max(count, 1); ++i) threads.emplace_back([this] { run(); });
  }
  ~Workers() {
    {
      std::lock_guard lock(mu);
      stop.request_stop();
      jobs.clear();  // their replies answer "unavailable" as they go
    }
    wake.notify_all();
    for (auto& t : threads) t.join();
  }
  void post(std::function<void(std::stop_token)> job) {
    {
      std::lock_guard lock(mu);
      if (stop.stop_requested()) return;
      jobs.push_back(std::move(job));
    }
    wake.notify_one();
  }
  void run() {
    for (;;) {
      std::function<void(std::stop_token)> job;
      {
        std::unique_lock lock(mu);
        wake.wait(lock, [this] { return stop.stop_requested() || !jobs.empty(); });
        if (stop.stop_requested()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job(stop.get_token());
    }
  }
};

LocalAIClient::LocalAIClient(platform::HttpClient& http, LocalAIKey& key, LocalAIOptions options)
    : http_(http), key_(key), options_(std::move(options)), workers_(std::make_unique<Workers>(options_.workers)) {}

LocalAIClient::~LocalAIClient() { workers_.reset(); }

void LocalAIClient::log(std::string_view line) const {
  if (options_.log) {
    options_.log(line);
  } else {
    audiokit::log(line);
  }
}

bool LocalAIClient::handleRequest(const BridgeMessage& request, BridgeHost&, PageWindow*, const BridgeReply& reply) {
  return handle(request, reply);
}

std::optional<CompletionRequest> LocalAIClient::readCompletion(const BridgeMessage& request) {
  auto url = request.read_string("url");
  auto model = request.read_string("model");
  auto prompt = request.read_string("prompt");
  if (!url || !model || model->empty() || !prompt || prompt->empty()) return std::nullopt;
  CompletionRequest out{std::move(*url), std::move(*model), std::move(*prompt)};
  out.maxTokens = std::clamp<std::int64_t>(request.read_int("maxTokens").value_or(kDefaultMaxTokens), 1, kMaxTokensLimit);
  out.timeoutSeconds = request.read_int("timeoutSeconds").value_or(kDefaultTimeoutSeconds);
  return out;
}

std::optional<std::string> LocalAIClient::readKey(const BridgeMessage& request) {
  const std::string key(trim_whitespace(request.read_string("key").value_or("")));
  if (!graphemes_at_most(key, kMaxKeyCharacters) || hasControlOrFormat(key)) return std::nullopt;
  return key;
}

bool LocalAIClient::handle(const BridgeMessage& request, const BridgeReply& reply) {
  if (request.type == "localAI.complete") {
    auto completion = readCompletion(request);
    if (!completion) {
      reply.fail("bad_request");
      return true;
    }
    workers_->post([this, completion = std::move(*completion), reply](std::stop_token stop) {
      LocalAI::Answer answer = complete(completion, stop);
      if (stop.stop_requested()) return;  // the client is going away: "unavailable"
      if (const auto* text = std::get_if<std::string>(&answer)) {
        reply.send(Object{{"text", *text}});
      } else {
        reply.fail("ai_failed:" + std::get<LocalAI::Failure>(answer).message);
      }
    });
    return true;
  }
  if (request.type == "localAI.keyState") {
    key_.read([reply](std::optional<std::string> key) { reply.send(Object{{"hasKey", key.has_value()}}); });
    return true;
  }
  if (request.type == "localAI.setKey") {
    auto key = readKey(request);
    if (!key) {
      reply.fail("bad_key");
      return true;
    }
    const bool hasKey = !key->empty();
    // The key stays in use for this run either way; a keyring that did not take the change
    // is said, or the page would believe it survives the next start.
    auto answer = [reply, hasKey](platform::Status status) {
      if (status.ok()) {
        reply.send(Object{{"hasKey", hasKey}});
      } else {
        reply.fail("key_not_saved");
      }
    };
    if (hasKey) {
      key_.save(std::move(*key), answer);
    } else {
      key_.clear(answer);
    }
    return true;
  }
  return false;
}

LocalAI::Answer LocalAIClient::complete(const CompletionRequest& request, std::stop_token stop) {
  const auto endpoint = LocalAI::endpoint(request.url);
  if (!endpoint || !endpoint->host() || endpoint->host()->empty()) return LocalAI::Failure(std::string(kInvalidBase));
  // The name is checked, pinned and connected to in the one form the transfer uses: a name
  // written another way ("%C3%BC", upper case, a trailing dot) is not looked up apart. An IPv6
  // literal keeps its zone: the address is judged without it, and the zone only picks the
  // interface that a link-local address is reached on.
  const auto canonical = LocalAI::canonical_host(*endpoint->host());
  if (!canonical) return LocalAI::Failure(std::string(kInvalidBase));
  const std::string& host = *canonical;
  const std::string url = LocalAI::with_host(*endpoint, host);

  // One lookup: the addresses it gave are checked and then the only ones connected to.
  std::vector<std::string> pins;
  LocalAI::Resolver recording = [&](const std::string& name) {
    auto found = options_.lookup ? options_.lookup(name) : std::nullopt;
    if (found) {
      for (const auto& address : *found) {
        if (auto text = addressText(address)) pins.push_back(*text);
      }
    }
    return found;
  };
  switch (LocalAI::resolve(host, recording)) {
    case LocalAI::Resolution::notLocal: return LocalAI::not_local(host);
    case LocalAI::Resolution::unresolved: return LocalAI::unresolved(host);
    case LocalAI::Resolution::local: break;
  }

  const std::optional<std::string> key = key_.readWaiting();
  LocalAI::ChatRequest body(request.model, request.prompt, request.maxTokens);

  const platform::Clock& clock = platform::systemClock();
  // The page's seconds are limited before they become a duration: a huge value would
  // overflow on the way.
  const auto most = std::chrono::ceil<std::chrono::seconds>(options_.maxTimeout).count();
  const auto seconds = std::clamp<std::int64_t>(request.timeoutSeconds, 0, most);
  const auto limit = std::clamp<platform::Duration>(std::chrono::seconds(seconds), options_.minTimeout,
                                                    options_.maxTimeout);
  const auto started = clock.uptime();
  const auto deadline = started + limit;
  int resends = 0;
  for (;;) {
    platform::HttpRequest http;
    http.method = platform::HttpMethod::kPost;
    http.url = url;
    http.body = body.json();
    http.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    if (key) http.headers.push_back({"Authorization", "Bearer " + *key});
    http.schemes = platform::SchemePolicy::kHttpOrHttps;
    http.redirects = platform::RedirectPolicy::kRefuse;
    http.ignoreEnvironmentProxy = true;
    http.pinnedAddresses = pins;
    http.maxBodyBytes = LocalAI::maxResponseBytes;
    // The longest wait without data is the time left; the whole transfer is bounded as well.
    const auto wait = std::max(deadline - clock.uptime(), options_.minAttemptWait);
    http.connectTimeout = wait;
    http.idleTimeout = wait;
    http.totalTimeout = options_.maxTimeout;

    platform::HttpResult result = http_.perform(http, {}, stop);
    if (!result.ok()) {
      switch (result.error.code()) {
        case Code::kRefusedRedirect: return LocalAI::redirected();
        case Code::kTooLarge: return LocalAI::too_large();
        case Code::kBadResponse: return LocalAI::Failure(std::string(LocalAI::label) + " returned an unreadable response");
        case Code::kInvalidRequest:
        case Code::kRefusedScheme:
        case Code::kAborted: return LocalAI::Failure("Couldn't reach " + std::string(LocalAI::label) + ".");
        default: {
          const int code = networkErrorCode(result.error);
          log("Self-hosted AI: " + host + " failed (" + std::to_string(code) + ")");
          return LocalAI::network_failure(code, *endpoint);
        }
      }
    }
    if (!result.head) return LocalAI::Failure(std::string(LocalAI::label) + " returned an unreadable response");
    const int status = result.head->status;
    if (status >= 300 && status <= 399) return LocalAI::redirected();
    if (resends < kMaxResends && body.adapt(status, result.body)) {
      ++resends;
      continue;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.uptime() - started).count();
    log("Self-hosted AI: " + host + " answered " + std::to_string(status) + " in " + std::to_string(ms) + " ms");
    return LocalAI::answer(status, result.body, *endpoint, key);
  }
}

namespace {

// A character with a control or format scalar (tab, line break, zero-width space, direction
// marks): nothing a key can hold.
bool hasControlOrFormat(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return true;  // not UTF-8
    const int8_t type = u_charType(c);
    if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR) return true;
  }
  return false;
}

}  // namespace
}  // namespace quillet
