// The self-hosted AI key in the keyring, cached for the run.
#include <future>

#include "quillet/audiokit/log.h"
#include "quillet/web-services/local_ai.h"

namespace quillet {

// A log function passed in is used as given, even one that does nothing. Only an empty function
// falls back to the audiokit log.
LocalAIKey::LocalAIKey(platform::SecretStore& store, std::string account, std::function<void(std::string_view)> log)
    : store_(store), account_(std::move(account)), log_(std::move(log)), answers_("com.quillet.desktop.local-ai") {
  if (!log_) log_ = [](std::string_view line) { audiokit::log(line); };
}

LocalAIKey::~LocalAIKey() = default;

// Until the first answer known_ is notRead and the keyring is asked. After that the cache answers,
// with the key or with nothing when known_ is absent.
void LocalAIKey::read(KeyDone done) {
  {
    std::lock_guard lock(mu_);
    if (known_ != Known::notRead) {
      std::optional<std::string> key;
      if (known_ == Known::key) key = cached_;
      done(std::move(key));
      return;
    }
  }
  store_.read(std::string(kService), account_, answers_,
              [this, done = std::move(done)](platform::Status status, std::optional<std::string> secret) {
                std::optional<std::string> key;
                {
                  std::lock_guard lock(mu_);
                  // A save or clear made while the keyring was asked wins over what it said.
                  if (known_ == Known::notRead) {
                    // An error, a missing secret and an empty one all count as absent, so a failed
                    // read is not tried again by this object. Only save() brings a key back.
                    const bool found = status.ok() && secret && !secret->empty();
                    known_ = found ? Known::key : Known::absent;
                    if (found) cached_ = std::move(*secret);
                  }
                  // Answers from the cache and not from secret. If save("b") ran while the keyring
                  // was returning "a", the caller gets "b".
                  if (known_ == Known::key) key = cached_;
                }
                done(std::move(key));
              });
}

std::optional<std::string> LocalAIKey::readWaiting() {
  // The lambda refers to this local promise, so the function has to stay here until the value has
  // been set.
  std::promise<std::optional<std::string>> answer;
  auto future = answer.get_future();
  read([&answer](std::optional<std::string> key) { answer.set_value(std::move(key)); });
  return future.get();
}

void LocalAIKey::save(std::string key, Done done) {
  {
    std::lock_guard lock(mu_);
    // The cache changes before the keyring is asked, so read() gives the new key at once and still
    // does when the write fails.
    known_ = Known::key;
    cached_ = key;
  }
  store_.write(std::string(kService), account_, std::string(kLabel), std::move(key), answers_,
               [this, done = std::move(done)](platform::Status status) {
                 if (!status.ok()) log_("Couldn't save the Self-hosted AI key in the Keychain (" + status.message() + ")");
                 done(status);
               });
}

void LocalAIKey::clear(Done done) {
  {
    std::lock_guard lock(mu_);
    // Set to absent and not back to notRead, so a later read() answers no key without asking the
    // keyring, whatever the removal reports.
    known_ = Known::absent;
    cached_.clear();
  }
  store_.remove(std::string(kService), account_, answers_, [this, done = std::move(done)](platform::Status status) {
    if (!status.ok()) log_("Couldn't remove the Self-hosted AI key from the Keychain (" + status.message() + ")");
    done(status);
  });
}

}  // namespace quillet
