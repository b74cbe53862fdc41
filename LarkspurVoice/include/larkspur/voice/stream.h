// One audio stream of a loaded transcriber: feeds the core, decides when a transcription
// pass is due, and turns each pass's lines into events for its listeners.
//
// A stream is used from one thread at a time and has no lock. Listeners run on the thread
// that called addAudio, updateTranscription or stop, before that call returns; they may add
// or remove listeners (effective from the next event), stop or close the stream, or drop
// the last reference to it: the stream stays alive until the call that delivers returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "larkspur/voice/larkspur_api.h"
#include "larkspur/voice/transcript_events.h"

namespace larkspur::voice {

class Transcriber;

// The stream operations a caller needs, so that a stand-in can take a stream's place.
class TranscriptionStream {
 public:
  virtual ~TranscriptionStream() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool isActive() const = 0;
  virtual void addAudio(const float* samples, size_t count, int32_t sampleRate) = 0;
  virtual Transcript updateTranscription(uint32_t flags) = 0;
  virtual void addListener(TranscriptEventHandler handler) = 0;
  virtual void addListener(std::shared_ptr<TranscriptEventListener> listener) = 0;
  virtual void removeAllListeners() = 0;
  virtual void close() = 0;
};

class Stream : public TranscriptionStream, public std::enable_shared_from_this<Stream> {
 public:
  // Nanoseconds of a monotonic clock; tests give their own to time passes.
  using Clock = std::function<uint64_t()>;

  ~Stream() override;  // close(), then lets go of the transcriber
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Starts the core stream; until then (and after stop) audio is dropped silently.
  void start() override;
  // Refuses further audio, stops the core stream and runs a forced final pass whose events
  // (the remaining lines, complete) reach the listeners; a failure of that pass reaches
  // them as a TranscriptError. Throws only when the core refuses the stop itself.
  void stop() override;
  bool isActive() const override { return active_; }
  // Passes audio to the core while active and runs at most one pass per call when enough
  // audio has come since the last one.
  void addAudio(const float* samples, size_t count, int32_t sampleRate) override;
  void addAudio(const std::vector<float>& samples, int32_t sampleRate) { addAudio(samples.data(), samples.size(), sampleRate); }
  // One pass with these flags; returns every line of the stream, and delivers the events
  // of the lines that changed before it returns.
  Transcript updateTranscription(uint32_t flags) override;

  void addListener(TranscriptEventHandler handler) override;
  void addListener(std::shared_ptr<TranscriptEventListener> listener) override;
  // Closures cannot be compared: this removes every closure listener, whatever is passed.
  void removeListener(const TranscriptEventHandler& handler);
  // Removes every registration of this object.
  void removeListener(const std::shared_ptr<TranscriptEventListener>& listener);
  void removeAllListeners() override;
  // Frees the core stream (errors dropped) and empties the listener list.
  void close() override;

  int32_t getHandle() const { return handle_; }
  int32_t transcriberHandle() const { return transcriberHandle_; }
  double updateInterval() const { return updateInterval_; }
  uint32_t transcribeFlags() const { return transcribeFlags_; }
  // Seconds of audio accepted while active.
  double streamTime() const { return streamTime_; }
  size_t listenerCount() const { return listeners_.size(); }

  void useClock(Clock clock) { clock_ = std::move(clock); }

 private:
  friend class Transcriber;
  struct Listener {
    TranscriptEventHandler closure;                   // set for a closure listener
    std::shared_ptr<TranscriptEventListener> object;  // set for an object listener
  };

  // `owner` is null for a transcriber's default stream, which must not keep its own
  // transcriber alive.
  Stream(std::shared_ptr<Transcriber> owner, std::shared_ptr<const LarkspurAPI> api, int32_t transcriberHandle,
         int32_t handle, double updateInterval, uint32_t transcribeFlags);

  // One pass; its transcript holds every line, or, unless `everyLine`, only the lines that
  // changed in it (which are all that get events).
  Transcript pass(uint32_t flags, bool everyLine);
  void dispatch(const std::vector<TranscriptLine>& lines);
  void emit(const TranscriptEvent& event);
  void emitError(std::exception_ptr error);
  void deliver(const TranscriptEvent& event, bool reportFailures);

  std::shared_ptr<Transcriber> transcriber_;
  std::shared_ptr<const LarkspurAPI> api_;
  int32_t transcriberHandle_;
  int32_t handle_;
  double updateInterval_;
  uint32_t transcribeFlags_;
  std::vector<Listener> listeners_;
  double streamTime_ = 0;
  double lastUpdateTime_ = 0;
  double lastPass_ = 0;
  bool active_ = false;
  Clock clock_;
};

}  // namespace larkspur::voice
