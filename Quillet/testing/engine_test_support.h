// Tests of the engines and the capture coordinator under real threads: whether an engine's
// lock is free while it runs a caller's code, and a watchdog that turns a hang into a
// failure.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quillet/speech/transcription_engine.h"

namespace quillet::testing {

// Asks an engine from another thread whether a stream is open, as the capture thread does.
// With the engine's lock held by the code that probes, the answer cannot come: the probe
// then reports the lock held, and its thread finishes once the lock is let go of.
class LockProbe {
 public:
  ~LockProbe() {
    for (auto& p : pending_) p.wait();
  }
  bool freeNow(const TranscriptionEngine& engine) {
    auto answer = std::async(std::launch::async, [&engine] { return !engine.hasStream("probe"); });
    const bool free = answer.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    pending_.push_back(std::move(answer));  // not waited for here: that could wait on ourselves
    return free;
  }

 private:
  std::vector<std::future<bool>> pending_;
};

// Ends the test run with a message when it is not gone within `limit`: a deadlock fails at
// once instead of holding the run until its time-out.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::string what)
      : thread_([this, limit, what = std::move(what)] {
          std::unique_lock g(mu_);
          if (!cv_.wait_for(g, limit, [this] { return done_; })) {
            std::fprintf(stderr, "Hung for %lld s: %s\n", static_cast<long long>(limit.count()), what.c_str());
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard g(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace quillet::testing
