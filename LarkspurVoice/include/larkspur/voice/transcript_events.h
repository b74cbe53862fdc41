// Transcript events that a stream delivers to its listeners, and the listener types.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "larkspur/voice/transcript.h"

namespace larkspur::voice {

enum class TranscriptEventKind { lineStarted, lineUpdated, lineTextChanged, lineSpeakersChanged, lineCompleted, error };

class TranscriptEvent {
 public:
  virtual ~TranscriptEvent() = default;
  virtual TranscriptEventKind kind() const = 0;
  virtual const TranscriptLine& line() const = 0;
  virtual int32_t streamHandle() const = 0;
};

template <TranscriptEventKind K>
class LineEvent final : public TranscriptEvent {
 public:
  LineEvent(TranscriptLine line, int32_t streamHandle) : line_(std::move(line)), streamHandle_(streamHandle) {}
  TranscriptEventKind kind() const override { return K; }
  const TranscriptLine& line() const override { return line_; }
  int32_t streamHandle() const override { return streamHandle_; }

 private:
  TranscriptLine line_;
  int32_t streamHandle_;
};

using LineStarted = LineEvent<TranscriptEventKind::lineStarted>;                  // first report of a line
using LineUpdated = LineEvent<TranscriptEventKind::lineUpdated>;                  // an incomplete line changed
using LineTextChanged = LineEvent<TranscriptEventKind::lineTextChanged>;          // its text changed
using LineSpeakersChanged = LineEvent<TranscriptEventKind::lineSpeakersChanged>;  // its speaker spans changed
using LineCompleted = LineEvent<TranscriptEventKind::lineCompleted>;              // a complete line was updated

// A pass or a listener failed. line() is the stored line, or an empty line when none.
class TranscriptError final : public TranscriptEvent {
 public:
  TranscriptError(std::optional<TranscriptLine> line, int32_t streamHandle, std::exception_ptr error)
      : line_(std::move(line)), streamHandle_(streamHandle), error_(std::move(error)) {}
  TranscriptEventKind kind() const override { return TranscriptEventKind::error; }
  const TranscriptLine& line() const override;
  int32_t streamHandle() const override { return streamHandle_; }
  const std::exception_ptr& error() const { return error_; }
  std::string message() const;  // describeError(error())

 private:
  std::optional<TranscriptLine> line_;
  int32_t streamHandle_;
  std::exception_ptr error_;
};

// An object listener: each handler does nothing unless overridden.
class TranscriptEventListener {
 public:
  virtual ~TranscriptEventListener() = default;
  virtual void onLineStarted(const LineStarted&) {}
  virtual void onLineUpdated(const LineUpdated&) {}
  virtual void onLineTextChanged(const LineTextChanged&) {}
  virtual void onLineSpeakersChanged(const LineSpeakersChanged&) {}
  virtual void onLineCompleted(const LineCompleted&) {}
  virtual void onError(const TranscriptError&) {}
};

// A closure listener. An exception it throws reaches every listener as a TranscriptError.
using TranscriptEventHandler = std::function<void(const TranscriptEvent&)>;

// Calls the handler of `listener` that matches the event's kind.
void deliverTo(TranscriptEventListener& listener, const TranscriptEvent& event);

}  // namespace larkspur::voice
