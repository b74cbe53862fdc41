/*
 * Keeps secrets in a map and answers read, write and remove through the given executor. Each
 * operation runs its map access in call(), which counts it and applies the locked state, and posts
 * the outcome after the mutex is released.
 */
#include "testing/fake_secret_store.h"

namespace quillet::platform::testing {

// `body` runs with mu_ held, so it must not call the store's public methods. Calls refused while
// locked are counted too.
template <typename F>
Status FakeSecretStore::call(F body) {
  std::lock_guard lock(mu_);
  ++calls_;
  if (locked_) return Status::failed("The keyring is locked");
  body();
  return Status::success();
}

void FakeSecretStore::read(const std::string& service, const std::string& account, Executor& reply_on, ReadDone done) {
  std::optional<std::string> secret;
  // A missing item is a success without a secret; only a locked store gives a failure.
  const Status status = call([&] {
    if (auto it = items_.find({service, account}); it != items_.end()) secret = it->second.secret;
  });
  reply_on.post([done = std::move(done), status, secret = std::move(secret)]() mutable { done(status, std::move(secret)); });
}

void FakeSecretStore::write(const std::string& service, const std::string& account, const std::string& label,
                            std::string secret, Executor& reply_on, Done done) {
  const Status status = call([&] { items_[{service, account}] = Item{label, std::move(secret)}; });
  reply_on.post([done = std::move(done), status] { done(status); });
}

void FakeSecretStore::remove(const std::string& service, const std::string& account, Executor& reply_on, Done done) {
  // Removing an item that does not exist also succeeds.
  const Status status = call([&] { items_.erase({service, account}); });
  reply_on.post([done = std::move(done), status] { done(status); });
}

void FakeSecretStore::setLocked(bool locked) {
  std::lock_guard lock(mu_);
  locked_ = locked;
}

std::map<std::pair<std::string, std::string>, FakeSecretStore::Item> FakeSecretStore::items() const {
  std::lock_guard lock(mu_);
  return items_;
}

size_t FakeSecretStore::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace quillet::platform::testing
