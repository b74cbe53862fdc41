// Secrets the user or a service gives the application (an API key, a sign-in session),
// kept by the system's keyring as generic password items named by service and account.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quillet/platform/executor.h"
#include "quillet/platform/status.h"

namespace quillet::platform {

class SecretStore {
 public:
  // The secret of a read item; none when there is no such item.
  using ReadDone = std::function<void(Status status, std::optional<std::string> secret)>;
  using Done = std::function<void(Status status)>;

  virtual ~SecretStore() = default;

  // Each call returns at once; its answer runs later as a task on `reply_on`, which must
  // outlive the call. The keyring is never asked to show a prompt: a keyring that is locked,
  // or no keyring at all, is an error in the answer, never an empty success. Secrets are
  // bytes (any content); they never appear in an error message.

  virtual void read(const std::string& service, const std::string& account, Executor& reply_on, ReadDone done) = 0;

  // Creates the item, or replaces the secret of the existing one. `label` is what keyring
  // managers show for it.
  virtual void write(const std::string& service, const std::string& account, const std::string& label,
                     std::string secret, Executor& reply_on, Done done) = 0;

  // Deletes the item; succeeds also when there was none.
  virtual void remove(const std::string& service, const std::string& account, Executor& reply_on, Done done) = 0;

  // Deletes the item and tells whether there was one to delete. By default a read, then a
  // removal when the read found the item.
  using RemovedDone = std::function<void(Status status, bool removed)>;
  virtual void removeExisting(const std::string& service, const std::string& account, Executor& reply_on,
                              RemovedDone done);
};

// The Secret Service of the session bus (gnome-keyring, KeePassXC, ...) through libsecret.
// Calls run one at a time on a thread of the store's own, in the order made; destroying the
// store finishes the calls already made (their answers are still posted).
std::unique_ptr<SecretStore> makeSecretServiceStore();

}  // namespace quillet::platform
