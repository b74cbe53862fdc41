// Tests of the engines and the capture coordinator under real threads: whether an engine's
// lock is free while it runs a caller's code, and a watchdog that turns a hang into a
// failure.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <pthread.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "larkspur/voice/core_functions.h"
#include "larkspur/voice/larkspur_api.h"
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

// The speech core's stream calls, timed where they run: a core table that passes each call
// on to the linked core and notes, per core stream, when each call that adds audio or runs a
// pass began and ended, how much audio the stream had after it, which 100 ms blocks of the
// stream's audio (1600 samples) held a sample other than zero, and the name of the thread
// that made the calls (the engine's queue). `called` is told after each call. One record for
// the process: the table takes plain functions.
struct TimedCore {
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kBlock = 1600;
  struct Call {
    Clock::time_point begin, end;
    std::size_t samples = 0;  // of the stream, after the call
    bool pass = false;
  };
  struct Stream {
    std::vector<Call> calls;
    std::size_t samples = 0;
    std::vector<char> heard;  // per block
    std::string thread;
  };

  static inline std::mutex mu;
  static inline std::condition_variable called;
  static inline std::map<std::pair<std::int32_t, std::int32_t>, Stream> streams;
  static inline larkspur::voice::CoreFunctions real = larkspur::voice::linkedCoreFunctions();

  static std::shared_ptr<const larkspur::voice::LarkspurAPI> api() {
    larkspur::voice::CoreFunctions f = real;
    f.addAudioToStream = [](std::int32_t t, std::int32_t s, const float* a, std::uint64_t n, std::int32_t rate,
                            std::uint32_t flags) {
      const auto begin = Clock::now();
      const std::int32_t result = real.addAudioToStream(t, s, a, n, rate, flags);
      const auto end = Clock::now();
      {
        std::lock_guard g(mu);
        Stream& stream = noted(t, s);
        stream.heard.resize((stream.samples + n + kBlock - 1) / kBlock, 0);
        for (std::uint64_t i = 0; i < n; ++i)
          if (a[i] != 0.0f) stream.heard[(stream.samples + i) / kBlock] = 1;
        stream.samples += n;
        stream.calls.push_back(Call{begin, end, stream.samples, false});
      }
      called.notify_all();
      return result;
    };
    f.transcribeStream = [](std::int32_t t, std::int32_t s, std::uint32_t flags, transcript_t** out) {
      const auto begin = Clock::now();
      const std::int32_t result = real.transcribeStream(t, s, flags, out);
      const auto end = Clock::now();
      {
        std::lock_guard g(mu);
        Stream& stream = noted(t, s);
        stream.calls.push_back(Call{begin, end, stream.samples, true});
      }
      called.notify_all();
      return result;
    };
    return std::make_shared<larkspur::voice::LarkspurAPI>(f);
  }
  static Stream& noted(std::int32_t transcriber, std::int32_t handle) {
    Stream& stream = streams[{transcriber, handle}];
    if (stream.thread.empty()) {
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      stream.thread = name;
    }
    return stream;
  }
  // Every stream's record, in the order the core numbered them; the record is emptied.
  static std::vector<Stream> taken() {
    std::lock_guard g(mu);
    std::vector<Stream> out;
    for (auto& [key, stream] : streams) out.push_back(std::move(stream));
    streams.clear();
    return out;
  }
  // Time spent in the core's calls between `from` and `to`.
  static Clock::duration within(const Stream& stream, Clock::time_point from, Clock::time_point to) {
    Clock::duration sum{};
    for (const Call& c : stream.calls) {
      const auto b = std::max(c.begin, from), e = std::min(c.end, to);
      if (b < e) sum += e - b;
    }
    return sum;
  }
};

}  // namespace quillet::testing
