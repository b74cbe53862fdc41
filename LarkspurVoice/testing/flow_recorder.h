// A voice agent under test: what it says, its errors and unmatched utterances recorded,
// its answer timer on a manual clock, and scripts of utterances and time-outs to run.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "larkspur/voice/agent_flow.h"
#include "larkspur/voice/larkspur_error.h"
#include "testing/manual_loop.h"

namespace larkspur::voice::testing {

using Said = std::vector<std::string>;

// One step of a script: an utterance, or the clock moving on by `seconds`, once a question
// waits with a time-out (`timesOut`) or at once.
struct Step {
  std::string utterance;
  double seconds = 0;
  bool timesOut = false;
};
inline Step after(double seconds) { return {"", seconds, true}; }
inline Step later(double seconds) { return {"", seconds, false}; }

class Recorder {
 public:
  Recorder();
  // The flow goes first: destroying it joins dialog threads whose handlers still record here.
  ~Recorder() { flow.reset(); }

  Said said();
  Said errors();
  Said unmatched();
  void note(const std::string& event);
  Said events();
  // Lets the waiting question's time-out pass once it has been set.
  void timeOut(double seconds);
  // Runs one script step; after a time-out an utterance waits until a question waits again.
  void run(const Step& step);

  std::mutex mu;
  std::function<void(const std::string&)> onSpeak;  // called after recording; set under `mu`
  std::shared_ptr<quillet::platform::testing::ManualLoop> loop =
      std::make_shared<quillet::platform::testing::ManualLoop>();
  std::unique_ptr<AgentFlow> flow = std::make_unique<AgentFlow>(loop);

 private:
  Said said_, errors_, unmatched_, events_;
  bool timedOut_ = false;
};

// Everything is defined here, in the header: each source of testing/ also goes into the
// benchmarks, which do not link the test framework.

// Waits for something that must happen soon; a test failure after 10 s instead of a hang.
inline void eventually(const std::function<bool()>& done, const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "never happened: " << what;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

inline Recorder::Recorder() {
  flow->speakWith([this](const std::string& text) {
        std::function<void(const std::string&)> hook;
        {
          std::lock_guard<std::mutex> hold(mu);
          said_.push_back(text);
          hook = onSpeak;
        }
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

inline Said Recorder::said() {
  std::lock_guard<std::mutex> hold(mu);
  return said_;
}

inline Said Recorder::errors() {
  std::lock_guard<std::mutex> hold(mu);
  return errors_;
}

inline Said Recorder::unmatched() {
  std::lock_guard<std::mutex> hold(mu);
  return unmatched_;
}

inline void Recorder::note(const std::string& event) {
  std::lock_guard<std::mutex> hold(mu);
  events_.push_back(event);
}

inline Said Recorder::events() {
  std::lock_guard<std::mutex> hold(mu);
  return events_;
}

inline void Recorder::timeOut(double seconds) {
  eventually([&] { return loop->pendingTimers() == 1; }, "a question waits with a time-out");
  loop->advance(std::chrono::nanoseconds(int64_t(seconds * 1e9)));
}

inline void Recorder::run(const Step& step) {
  if (step.timesOut) {
    timeOut(step.seconds);
    timedOut_ = true;
    return;
  }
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
