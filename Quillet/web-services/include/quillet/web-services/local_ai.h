// The page's self-hosted AI relay: chat completions sent to the user's own server on this
// machine or the local network, and the API key that only the native side ever holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/platform/http_client.h"
#include "quillet/platform/secret_store.h"
#include "quillet/platform/serial_queue.h"
#include "quillet/self_hosted_ai.h"
#include "quillet/window/bridge_host.h"
#include "quillet/window/page_dispatch.h"

namespace quillet {

// The key in the keyring, one item per web application origin, with a cache for this run.
// A key saved in this run is used for the rest of it whatever the keyring answered. The
// Secret Service has no class of item kept off other devices: the item lives in the user's
// default (login) collection like any other.
class LocalAIKey {
 public:
  static constexpr std::string_view kService = "com.quillet.desktop.local-ai";
  static constexpr std::string_view kLabel = "Quillet Self-hosted AI key";

  using KeyDone = std::function<void(std::optional<std::string> key)>;
  using Done = std::function<void(platform::Status status)>;

  // `account` is the app origin's text; `store` must outlive the key.
  LocalAIKey(platform::SecretStore& store, std::string account,
             std::function<void(std::string_view)> log = {});
  ~LocalAIKey();
  LocalAIKey(const LocalAIKey&) = delete;
  LocalAIKey& operator=(const LocalAIKey&) = delete;

  // The key, or none; from the cache once known. `done` runs at once when the key is known,
  // else on the key's own queue when the keyring answers. A failed read counts as no key.
  void read(KeyDone done);
  // The same for a worker thread that may wait (never the main thread).
  std::optional<std::string> readWaiting();
  // Keeps a non-empty key for this run at once, then stores it; `done` gets the keyring's answer.
  void save(std::string key, Done done);
  // Forgets the key for this run at once, then deletes the item; `done` gets the answer.
  void clear(Done done);

 private:
  enum class Known { notRead, absent, key };

  platform::SecretStore& store_;
  const std::string account_;
  std::function<void(std::string_view)> log_;
  std::mutex mu_;
  Known known_ = Known::notRead;
  std::string cached_;
  platform::SerialQueue answers_;  // where the keyring answers; last, so it stops first
};

struct LocalAIOptions {
  // The longest and the shortest a completion may take; the page's "timeoutSeconds" is
  // limited to them. Each attempt waits at least `minAttemptWait` without data.
  platform::Duration maxTimeout = std::chrono::seconds(300);
  platform::Duration minTimeout = std::chrono::seconds(5);
  platform::Duration minAttemptWait = std::chrono::seconds(1);
  // Completions that may run at the same time; more wait their turn.
  int workers = 4;
  // Looks the server's name up (the system resolver unless a test names another).
  LocalAI::Resolver lookup = LocalAI::system_lookup;
  std::function<void(std::string_view)> log;  // the application's log when empty
};

// What one completion asks for, as read from a page request.
struct CompletionRequest {
  std::string url;
  std::string model;
  std::string prompt;
  std::int64_t maxTokens = 2000;
  std::int64_t timeoutSeconds = 120;
};

// Serves "localAI.complete", "localAI.keyState" and "localAI.setKey".
class LocalAIClient final : public PageRequestService {
 public:
  // `http` and `key` must outlive the client. Destroying the client cancels the running
  // completions (their replies answer "unavailable") and waits for its workers.
  LocalAIClient(platform::HttpClient& http, LocalAIKey& key, LocalAIOptions options = {});
  ~LocalAIClient() override;
  LocalAIClient(const LocalAIClient&) = delete;
  LocalAIClient& operator=(const LocalAIClient&) = delete;

  bool handleRequest(const BridgeMessage& request, BridgeHost& host, PageWindow* window,
                      const BridgeReply& reply) override;
  // The same, for callers without a host.
  bool handle(const BridgeMessage& request, const BridgeReply& reply);

  // The request's fields, or none for "bad_request"; the limits applied to the numbers.
  static std::optional<CompletionRequest> readCompletion(const BridgeMessage& request);
  // The key after trimming, or none for "bad_key" (over 1000 characters, or a control or
  // format character inside).
  static std::optional<std::string> readKey(const BridgeMessage& request);

  // Runs one completion on the calling worker thread: the answer text or the failure.
  LocalAI::Answer complete(const CompletionRequest& request, std::stop_token stop = {});

 private:
  struct Workers;
  void log(std::string_view line) const;

  platform::HttpClient& http_;
  LocalAIKey& key_;
  LocalAIOptions options_;
  std::unique_ptr<Workers> workers_;
};

// The page's texts for the failures of the HTTP client: the URL-loading code that names each.
int networkErrorCode(const platform::HttpError& error);

}  // namespace quillet
