/*
 * Turns pushed transcript events into a sequence that a consumer pulls with next(). The handler
 * and the reader share one State: the handler queues completed lines and next() takes them out in
 * order. The sequence ends at the first error event or when the last copy of the handler is gone.
 */
#include "larkspur/voice/transcript_reader.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace larkspur::voice {

struct TranscriptReader::State {
  std::mutex mu;
  // The _any variant is needed because its wait accepts a stop token.
  std::condition_variable_any cv;
  std::deque<TranscriptLine> lines;
  std::exception_ptr error;
  bool ended = false;

  void finish(std::exception_ptr e) {
    {
      std::lock_guard lock(mu);
      // The first end wins: when the handler goes away after an error, the stored error is kept.
      if (ended) return;
      ended = true;
      error = std::move(e);
    }
    cv.notify_all();
  }
};

namespace {

// Owned by the listener closure (and its copies): ends the sequence when the last goes.
struct Feeder {
  explicit Feeder(std::shared_ptr<TranscriptReader::State> s) : state(std::move(s)) {}
  ~Feeder() { state->finish(nullptr); }
  // A copy would end the sequence when it was destroyed, with the handler still in use.
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;
  std::shared_ptr<TranscriptReader::State> state;
};

}  // namespace

std::pair<TranscriptReader, TranscriptEventHandler> TranscriptReader::make() {
  auto state = std::make_shared<State>();
  auto feeder = std::make_shared<Feeder>(state);
  TranscriptEventHandler handler = [feeder](const TranscriptEvent& event) {
    State& s = *feeder->state;
    if (event.kind() == TranscriptEventKind::lineCompleted) {
      {
        std::lock_guard lock(s.mu);
        if (s.ended) return;
        s.lines.push_back(event.line());
      }
      s.cv.notify_all();
    } else if (event.kind() == TranscriptEventKind::error) {
      s.finish(static_cast<const TranscriptError&>(event).error());
    }
  };
  return {TranscriptReader(std::move(state)), std::move(handler)};
}

std::optional<TranscriptLine> TranscriptReader::next(std::stop_token stop) {
  std::unique_lock lock(state_->mu);
  // Also returns when a stop is requested with nothing queued; next() then gives nullopt, just as
  // at the end.
  state_->cv.wait(lock, stop, [&] { return !state_->lines.empty() || state_->ended; });
  // Queued lines come before the end or its error, so lines completed before a failure are still
  // delivered.
  if (!state_->lines.empty()) {
    TranscriptLine line = std::move(state_->lines.front());
    state_->lines.pop_front();
    return line;
  }
  if (state_->ended && state_->error) {
    const std::exception_ptr error = state_->error;
    state_->error = nullptr;  // thrown once; the sequence then reads as ended
    std::rethrow_exception(error);
  }
  return std::nullopt;
}

}  // namespace larkspur::voice
