/*
 * Feeds audio to one core stream and turns the transcripts it returns into listener events.
 * addAudio() adds up the audio's duration and runs a pass when enough has come in since the last
 * one; stop() forces a final pass, and updateTranscription() runs one on demand. All of them go
 * through pass(), which times the core call and hands the lines to dispatch(). Listeners run
 * synchronously on the calling thread and may change, close or drop the stream, so the stream must
 * be owned by a shared_ptr.
 */
#include "larkspur/voice/stream.h"

#include <algorithm>
#include <chrono>

#include "larkspur/voice/transcriber.h"

namespace larkspur::voice {
namespace {

uint64_t monotonicNanos() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

}  // namespace

Stream::Stream(std::shared_ptr<Transcriber> owner, std::shared_ptr<const LarkspurAPI> api, int32_t transcriberHandle,
               int32_t handle, double updateInterval, uint32_t transcribeFlags)
    : transcriber_(std::move(owner)),
      api_(std::move(api)),
      transcriberHandle_(transcriberHandle),
      handle_(handle),
      updateInterval_(updateInterval),
      transcribeFlags_(transcribeFlags),
      clock_(monotonicNanos) {}

Stream::~Stream() {
  try {
    close();
  } catch (...) {
  }
}

void Stream::start() {
  checkError(api_->startStream(transcriberHandle_, handle_));
  // Set only once the core has accepted the start, so a refused start leaves the stream inactive.
  active_ = true;
}

// The stream turns inactive even if the core refuses to stop. That refusal is thrown to the
// caller, whereas a failed final pass goes to the listeners as an error event.
void Stream::stop() {
  active_ = false;
  checkError(api_->stopStream(transcriberHandle_, handle_));
  const auto self = shared_from_this();  // a listener may drop the last reference
  try {
    pass(transcribeFlags_ | TranscribeStreamFlags::flagForceUpdate, false);
  } catch (...) {
    emitError(std::current_exception());
  }
}

void Stream::addAudio(const float* samples, size_t count, int32_t sampleRate) {
  if (!active_) return;
  checkError(api_->addAudio(transcriberHandle_, handle_, samples, count, sampleRate, 0));
  streamTime_ += static_cast<double>(count) / static_cast<double>(sampleRate);
  // The wait follows the length of the last pass, kept between one and ten intervals. At 0.5 s, a
  // 2 s pass asks for 2 s of new audio, and an 8 s pass for 5 s.
  const double threshold = std::min(10 * updateInterval_, std::max(updateInterval_, lastPass_));
  if (streamTime_ - lastUpdateTime_ >= threshold) {
    const auto self = shared_from_this();
    pass(transcribeFlags_, false);
    // Moved on only after the pass returns: if it throws, the audio still counts as due and the
    // next chunk tries again.
    lastUpdateTime_ = streamTime_;
  }
}

Transcript Stream::updateTranscription(uint32_t flags) { return pass(flags, true); }

Transcript Stream::pass(uint32_t flags, bool everyLine) {
  const auto self = shared_from_this();
  const uint64_t begin = clock_();
  transcript_t* record = nullptr;
  checkError(api_->transcribeStream(transcriberHandle_, handle_, flags, &record));
  // A line that did not change in this pass gets no event: the passes that feed and stop
  // the stream copy only the changed lines, so their cost does not grow with the meeting.
  Transcript transcript{everyLine ? LarkspurAPI::lines(record) : LarkspurAPI::changedLines(record)};
  // Read before dispatch, so slow listeners do not stretch the pass cadence.
  const uint64_t end = clock_();
  lastPass_ = static_cast<double>(end - begin) / 1e9;
  dispatch(transcript.lines);
  return transcript;
}

void Stream::addListener(TranscriptEventHandler handler) { listeners_.push_back({std::move(handler), nullptr}); }

void Stream::addListener(std::shared_ptr<TranscriptEventListener> listener) {
  listeners_.push_back({nullptr, std::move(listener)});
}

// Closures can't be compared, so the argument is ignored and every closure listener goes; object
// listeners stay.
void Stream::removeListener(const TranscriptEventHandler&) {
  std::erase_if(listeners_, [](const Listener& l) { return l.object == nullptr; });
}

void Stream::removeListener(const std::shared_ptr<TranscriptEventListener>& listener) {
  std::erase_if(listeners_, [&](const Listener& l) { return l.object != nullptr && l.object == listener; });
}

void Stream::removeAllListeners() { listeners_.clear(); }

void Stream::close() {
  try {
    api_->freeStream(transcriberHandle_, handle_);
  } catch (...) {
  }
  // Moved out first: a listener's destructor may reach back into this stream.
  std::vector<Listener> dropped = std::move(listeners_);
  listeners_.clear();
}

// A new line gets LineStarted and not LineUpdated, even when both flags are set. Completion is
// announced only for a line also marked updated, so a complete line that comes back unchanged is
// not announced again.
void Stream::dispatch(const std::vector<TranscriptLine>& lines) {
  for (const TranscriptLine& line : lines) {
    bool updated = false;
    if (line.isNew) {
      emit(LineStarted(line, handle_));
      updated = line.isUpdated;
    } else if (line.isUpdated) {
      updated = true;
      if (!line.isComplete) emit(LineUpdated(line, handle_));
    }
    if (line.hasTextChanged) emit(LineTextChanged(line, handle_));
    if (line.haveSpeakersChanged) emit(LineSpeakersChanged(line, handle_));
    if (line.isComplete && updated) emit(LineCompleted(line, handle_));
  }
}

void Stream::emit(const TranscriptEvent& event) { deliver(event, true); }

void Stream::emitError(std::exception_ptr error) {
  deliver(TranscriptError(std::nullopt, handle_, std::move(error)), false);
}

// Delivers to the listeners registered now. A listener's failure becomes one TranscriptError
// for every listener, unless this is that error's own delivery, whose failures are dropped.
void Stream::deliver(const TranscriptEvent& event, bool reportFailures) {
  // The copy lets a listener add, remove or close during delivery without disturbing this loop,
  // and keeps the running closure alive.
  const std::vector<Listener> snapshot = listeners_;
  for (const Listener& l : snapshot) {
    try {
      if (l.object) {
        deliverTo(*l.object, event);
      } else {
        l.closure(event);
      }
    } catch (...) {
      // The error goes out at once, so listeners further down the list hear it before the event
      // that caused it.
      if (reportFailures) emitError(std::current_exception());
    }
  }
}

}  // namespace larkspur::voice
