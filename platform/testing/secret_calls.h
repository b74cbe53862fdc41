// Waits for the answers of SecretStore calls, for tests: each helper makes one call with a
// serial queue of its own as the answer's executor and returns the answer (or a failure
// saying that none came within the time-out).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "quillet/platform/secret_store.h"

namespace quillet::platform::testing {

using SecretRead = std::pair<Status, std::optional<std::string>>;

SecretRead readSecret(SecretStore& store, const std::string& service, const std::string& account);
Status writeSecret(SecretStore& store, const std::string& service, const std::string& account,
                   const std::string& secret, const std::string& label = "test item");
Status removeSecret(SecretStore& store, const std::string& service, const std::string& account);

}  // namespace quillet::platform::testing
