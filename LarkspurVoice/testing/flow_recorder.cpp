/*
 * Records what a flow says, its errors and its unmatched utterances, and drives it through script
 * steps. The flow's callbacks may run on dialog threads, so they append under `mu`, and the
 * readers return copies taken under the same lock. Time for the flow moves only when a step
 * advances the manual loop, while eventually() waits in real time for those threads to catch up.
 */
#include "testing/flow_recorder.h"

#include <gtest/gtest.h>

#include <thread>

#include "larkspur/voice/larkspur_error.h"

namespace larkspur::voice::testing {

using namespace std::chrono_literals;

// Tests the condition before the deadline, so one that already holds returns without sleeping. The
// failure is non-fatal and the caller carries on.
void eventually(const std::function<bool()>& done, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "never happened: " << what;
      return;
    }
    std::this_thread::sleep_for(1ms);
  }
}

Recorder::Recorder() {
  flow->speakWith([this](const std::string& text) {
        std::function<void(const std::string&)> hook;
        {
          std::lock_guard<std::mutex> hold(mu);
          said_.push_back(text);
          hook = onSpeak;
        }
        // Called after the lock is released: a hook that calls note() or said() would otherwise
        // lock `mu` twice on one thread.
        if (hook) hook(text);
      })
      .onError([this](std::exception_ptr e) {
        std::lock_guard<std::mutex> hold(mu);
        errors_.push_back(describeError(e));
      })
      .otherwise([this](const std::string& text) {
        std::lock_guard<std::mutex> hold(mu);
        unmatched_.push_back(text);
      });
}

Said Recorder::said() {
  std::lock_guard<std::mutex> hold(mu);
  return said_;
}

Said Recorder::errors() {
  std::lock_guard<std::mutex> hold(mu);
  return errors_;
}

Said Recorder::unmatched() {
  std::lock_guard<std::mutex> hold(mu);
  return unmatched_;
}

void Recorder::note(const std::string& event) {
  std::lock_guard<std::mutex> hold(mu);
  events_.push_back(event);
}

Said Recorder::events() {
  std::lock_guard<std::mutex> hold(mu);
  return events_;
}

void Recorder::timeOut(double seconds) {
  // The timer must exist before the clock moves, or the advance would pass it by. 1.5 seconds
  // becomes 1,500,000,000 ns.
  eventually([&] { return loop->pendingTimers() == 1; }, "a question waits with a time-out");
  loop->advance(std::chrono::nanoseconds(int64_t(seconds * 1e9)));
}

void Recorder::run(const Step& step) {
  if (step.timesOut) {
    timeOut(step.seconds);
    timedOut_ = true;
    return;
  }
  // Leaves timedOut_ as it is, so an utterance after this step still waits for the reprompt.
  if (step.seconds > 0) {
    loop->advance(std::chrono::nanoseconds(int64_t(step.seconds * 1e9)));
    return;
  }
  // After a time-out the dialog says its reprompt on its own thread: answer once it waits.
  if (timedOut_) eventually([&] { return loop->pendingTimers() == 1; }, "the question waits again");
  timedOut_ = false;
  flow->handleUtterance(step.utterance);
}

}  // namespace larkspur::voice::testing
