// A SecretStore in memory for unit tests: answers through the executor like the real one,
// and can be made to behave as a locked keyring.
#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "quillet/platform/secret_store.h"

namespace quillet::platform::testing {

class FakeSecretStore final : public SecretStore {
 public:
  struct Item {
    std::string label;
    std::string secret;
  };

  void read(const std::string& service, const std::string& account, Executor& reply_on, ReadDone done) override;
  void write(const std::string& service, const std::string& account, const std::string& label, std::string secret,
             Executor& reply_on, Done done) override;
  void remove(const std::string& service, const std::string& account, Executor& reply_on, Done done) override;

  // While locked every call fails with "The keyring is locked" and changes nothing.
  void setLocked(bool locked);

  // The stored items by (service, account), and how many calls were made.
  std::map<std::pair<std::string, std::string>, Item> items() const;
  size_t calls() const;

 private:
  // Counts the call and runs `body` under the lock unless the store is locked.
  template <typename F>
  Status call(F body);

  mutable std::mutex mu_;
  bool locked_ = false;
  size_t calls_ = 0;
  std::map<std::pair<std::string, std::string>, Item> items_;
};

}  // namespace quillet::platform::testing
