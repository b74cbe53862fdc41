// Completed lines of a stream as a sequence a thread can wait on.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>

#include "larkspur/voice/transcript_events.h"

namespace larkspur::voice {

class TranscriptReader {
 public:
  struct State;

  // The reader, and the closure listener that feeds it. The reader ends when that listener
  // is discarded (every copy of it destroyed), so a reader never waits on a stream that
  // can no longer feed it.
  static std::pair<TranscriptReader, TranscriptEventHandler> make();

  // Waits for the next completed line. None once the sequence has ended or `stop` is
  // requested; throws the error of a TranscriptError event, which ends the sequence.
  std::optional<TranscriptLine> next(std::stop_token stop = {});

 private:
  explicit TranscriptReader(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace larkspur::voice
