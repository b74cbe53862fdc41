/*
 * Removes a secret and reports whether one was there, by chaining a read and then a remove.
 */
#include "quillet/platform/secret_store.h"

namespace quillet::platform {

void SecretStore::removeExisting(const std::string& service, const std::string& account, Executor& reply_on,
                                 RemovedDone done) {
  // The store and the executor must outlive both callbacks, which hold them by pointer and
  // reference.
  read(service, account, reply_on,
       [this, service, account, &reply_on, done = std::move(done)](Status status, std::optional<std::string> secret) {
         if (!status.ok() || !secret) return done(status, false);
         remove(service, account, reply_on, [done](Status removed) { done(removed, removed.ok()); });
       });
}

}  // namespace quillet::platform
