// The outward shape that both transcription engines share, so that the capture coordinator
// drives either one the same way.
#pragma once

#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillet {

// One transcript line as an engine reports it. Times are seconds of stream time.
struct EngineLine {
  std::string stream;
  std::uint64_t lineId = 0;
  std::string text;  // trimmed, never empty
  double start = 0;
  double end = 0;
  std::optional<int> speaker;
  bool final = false;
  bool operator==(const EngineLine&) const = default;
};

// How engines hand log lines on; the application passes audiokit::log.
using LogFunction = std::function<void(const std::string&)>;

class TranscriptionEngine {
 public:
  // Success is none; a failure carries the text the page and the log show.
  using Completion = std::function<void(std::optional<std::string> error)>;
  using Done = std::function<void()>;

  virtual ~TranscriptionEngine() = default;

  // Set once by the owner before use; both always run on the main loop.
  std::function<void(const EngineLine&)> onLine;
  std::function<void(const std::optional<std::string>& stream, const std::string& message)> onError;

  // Opens a stream; the completion runs on the main loop (or at once when the engine has
  // nothing loaded, as each engine documents).
  virtual void start(const std::string& stream, bool speakers, Completion completion) = 0;
  // Queues 16 kHz mono samples for an open stream; unknown ids and empty arrays are ignored.
  // Callable from any thread.
  virtual void feed(const std::string& stream, std::vector<float> samples) = 0;
  virtual bool hasStream(const std::string& stream) const = 0;
  // Audio accepted for a stream and not yet processed, in seconds (0 for unknown ids).
  // Callable from any thread; the replay of kept audio paces itself on it.
  virtual double queuedSeconds(const std::string& stream) const = 0;
  // Ends one stream after all its audio; `then` runs on the main loop, or at once when the
  // stream is not open.
  virtual void finish(const std::string& stream, Done then) = 0;
  // Ends every open stream; `then` runs on the main loop, or at once when none is open.
  virtual void finishAll(Done then) = 0;
  // Ends every open stream, then unloads what the engine holds.
  virtual void stopAll() = 0;
};

// A callback that runs `done` once it has been called `count` times; its copies share the
// count. For waiting on every stream of a finish: call the copies on one thread. With a
// count of 0 there is nothing to wait for: `done` runs at once.
inline std::function<void()> countdown(std::size_t count, std::function<void()> done) {
  if (count == 0) {
    if (done) done();
    return [] {};
  }
  auto remaining = std::make_shared<std::size_t>(count);
  return [remaining, done = std::move(done)] {
    if (--*remaining == 0 && done) done();
  };
}

}  // namespace quillet
