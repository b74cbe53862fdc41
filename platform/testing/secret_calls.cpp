/*
 * Turns the callback-style calls of SecretStore into blocking ones. Each helper hands await() a
 * lambda that starts one store call with the replies() queue as its executor; the answer fulfils a
 * promise while the calling thread waits on the future for up to 20 seconds. When no answer comes
 * in time, the helper returns a value built from kNoAnswer.
 */
#include "testing/secret_calls.h"

#include <future>
#include <memory>

#include "quillet/platform/serial_queue.h"

namespace quillet::platform::testing {
namespace {

constexpr auto kTimeout = std::chrono::seconds(20);

// Lives for the process: an answer that comes after the time-out still has a queue to run on.
SerialQueue& replies() {
  static auto* queue = new SerialQueue("quillet.test.secret-answers");
  return *queue;
}

template <typename T, typename Start>
T await(Start start, T no_answer) {
  // Shared with the callback, so that an answer arriving after await() has timed out and returned
  // still has a promise to set.
  auto answer = std::make_shared<std::promise<T>>();
  auto future = answer->get_future();
  start(replies(), [answer](T value) { answer->set_value(std::move(value)); });
  if (future.wait_for(kTimeout) != std::future_status::ready) return no_answer;
  return future.get();
}

const Status kNoAnswer = Status::failed("no answer within the time-out");

}  // namespace

SecretRead readSecret(SecretStore& store, const std::string& service, const std::string& account) {
  return await<SecretRead>(
      [&](Executor& on, auto deliver) {
        // The strings are captured by reference because await() runs this lambda before it waits;
        // deliver is copied, since the answer may come later.
        store.read(service, account, on, [deliver](Status s, std::optional<std::string> secret) {
          deliver(SecretRead{s, std::move(secret)});
        });
      },
      SecretRead{kNoAnswer, std::nullopt});
}

Status writeSecret(SecretStore& store, const std::string& service, const std::string& account,
                   const std::string& secret, const std::string& label) {
  return await<Status>([&](Executor& on, auto deliver) { store.write(service, account, label, secret, on, deliver); },
                       kNoAnswer);
}

Status removeSecret(SecretStore& store, const std::string& service, const std::string& account) {
  return await<Status>([&](Executor& on, auto deliver) { store.remove(service, account, on, deliver); }, kNoAnswer);
}

}  // namespace quillet::platform::testing
