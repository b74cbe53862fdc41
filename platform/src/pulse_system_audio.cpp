// Recording on PulseAudio, run by a threaded main loop: system audio is a record stream on
// the default sink's monitor, the microphone one on the default source. Every field below is
// touched only with the loop's lock held (the loop's own callbacks run with it held).
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>
#include <pulse/stream.h>
#include <pulse/rtclock.h>
#include <pulse/timeval.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>

#include "pulse_util.h"
#include "quillet/platform/microphone.h"
#include "quillet/platform/system_audio.h"

namespace quillet::platform {
namespace {

constexpr pa_usec_t kOperationTimeoutUs = 5 * PA_USEC_PER_SEC;
constexpr pa_usec_t kFragmentUs = 20 * PA_USEC_PER_MSEC;

class Locker {
 public:
  explicit Locker(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~Locker() { pa_threaded_mainloop_unlock(loop_); }
  Locker(const Locker&) = delete;
  Locker& operator=(const Locker&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// What a recorder records: everything the default output plays, or the default input.
enum class RecordTarget { kOutputMonitor, kDefaultInput };

class PulseSystemAudio final : public SystemAudioBackend {
 public:
  explicit PulseSystemAudio(std::string server, RecordTarget target = RecordTarget::kOutputMonitor)
      : server_(std::move(server)), target_(target) {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ && pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }

  ~PulseSystemAudio() override {
    if (!loop_) return;
    {
      Locker lock(loop_);
      closeLocked();
      dropContextLocked();
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  Status open(AudioFormat* format) override {
    if (!loop_) return Status::failed("Could not create the system audio tap (no sound server loop).");
    Locker lock(loop_);
    closeLocked();
    if (int err = ensureContextLocked(); err != 0)
      return Status::failed("Could not create the system audio tap (" + pulse::describeError(err) + ").");

    struct ServerAnswer {
      bool done = false;
      std::string defaultSink;
      std::string defaultSource;
    } server;
    auto onServer = [](pa_context*, const pa_server_info* info, void* u) {
      auto* a = static_cast<ServerAnswer*>(u);
      if (info && info->default_sink_name) a->defaultSink = info->default_sink_name;
      if (info && info->default_source_name) a->defaultSource = info->default_source_name;
      a->done = true;
    };
    const bool input = target_ == RecordTarget::kDefaultInput;
    if (!runLocked(pa_context_get_server_info(context_, onServer, &server), server.done) ||
        (input ? server.defaultSource : server.defaultSink).empty())
      return Status::failed(input ? "No audio input device found." : "No audio output device found.");
    if (input) return openSourceLocked(server.defaultSource, format);
    defaultSink_ = server.defaultSink;

    struct SinkAnswer {
      bool done = false;
      bool found = false;
      std::string monitor;
      pa_sample_spec sampleFormat{};
      pa_channel_map map{};
    } sink;
    auto onSink = [](pa_context*, const pa_sink_info* info, int eol, void* u) {
      auto* a = static_cast<SinkAnswer*>(u);
      if (eol != 0) {
        a->done = true;
        return;
      }
      if (info->monitor_source_name) a->monitor = info->monitor_source_name;
      a->sampleFormat = info->sample_spec;
      a->map = info->channel_map;
      a->found = true;
    };
    if (!runLocked(pa_context_get_sink_info_by_name(context_, defaultSink_.c_str(), onSink, &sink), sink.done) ||
        !sink.found || sink.monitor.empty())
      return Status::failed("Could not identify the audio output device.");

    useSourceLocked(sink.monitor, sink.sampleFormat, sink.map, format);
    return Status::success();
  }

  Status startIO(Executor& queue, InputHandler onInput) override { return startRecording(&queue, std::move(onInput)); }
  Status startDirectIO(Executor&, InputHandler onInput, Duration quietAfter, Task onQuiet) override {
    Status s = startRecording(nullptr, std::move(onInput));
    if (!s.ok()) return s;
    // The quiet watch is a timer of the server loop's own. Moving a libpulse timer writes to
    // the loop's wake-up pipe, so blocks only note when they came, and push the timer back
    // only once it is close to due: it never fires, nor costs a wake-up, while blocks flow.
    // When it fires, it reports the quiet, or sets itself for when the quiet would begin.
    Locker lock(loop_);
    quietAfterUs_ = static_cast<pa_usec_t>(std::chrono::duration_cast<std::chrono::microseconds>(quietAfter).count());
    onQuiet_ = std::move(onQuiet);
    lastBlockUs_ = pa_rtclock_now();
    quietEvent_ = pa_context_rttime_new(context_, lastBlockUs_ + quietAfterUs_, onQuietTimer, this);
    quietArmed_ = quietEvent_ != nullptr;
    quietDueUs_ = lastBlockUs_ + quietAfterUs_;
    return s;
  }

 private:
  // Each block as a task on `queue`, or, without a queue, straight from the sound server's
  // thread.
  Status startRecording(Executor* queue, InputHandler onInput) {
    if (!loop_) return Status::failed("Could not attach to the capture device (no sound server loop).");
    Locker lock(loop_);
    if (!context_ || pa_context_get_state(context_) != PA_CONTEXT_READY || monitor_.empty())
      return Status::failed("Could not attach to the capture device (the sound server is not connected).");
    closeLocked();
    const bool input = target_ == RecordTarget::kDefaultInput;
    stream_ = pa_stream_new(context_, input ? "Quillet microphone" : "Quillet system audio", &sampleFormat_, &map_);
    if (!stream_)
      return Status::failed("Could not attach to the capture device (" + pulse::describeError(pa_context_errno(context_)) + ").");
    queue_ = queue;
    handler_ = std::make_shared<InputHandler>(std::move(onInput));
    pa_stream_set_state_callback(stream_, onStreamState, this);
    pa_stream_set_read_callback(stream_, onRead, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentUs, &sampleFormat_));
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    int err = 0;
    if (pa_stream_connect_record(stream_, monitor_.c_str(), &attr, flags) < 0) {
      err = pa_context_errno(context_);
    } else {
      bool settled = false;
      waitLocked([&] {
        const auto st = pa_stream_get_state(stream_);
        settled = st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
        return settled;
      });
      if (!settled || pa_stream_get_state(stream_) != PA_STREAM_READY) err = settled ? pa_context_errno(context_) : PA_ERR_TIMEOUT;
    }
    if (err != 0 || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      if (err == 0) err = PA_ERR_UNKNOWN;
      closeLocked();
      if (err == PA_ERR_ACCESS)
        return Status::permissionDenied(input ? "The sound server refused access to the microphone."
                                              : "The sound server refused access to the output's monitor.");
      return Status::failed(std::string(input ? "Could not start the microphone (" : "Could not start system audio capture (") +
                            pulse::describeError(err) + ").");
    }
    return Status::success();
  }

 public:
  void close() override {
    if (!loop_) return;
    Locker lock(loop_);
    closeLocked();
  }

  void watchDefaultOutput(Executor& main, std::function<void(OutputChange)> onChange) override {
    if (!loop_) return;
    Locker lock(loop_);
    main_ = &main;
    onChange_ = std::make_shared<std::function<void(OutputChange)>>(std::move(onChange));
  }

 private:
  // Records `source` as 32-bit float at its own rate and channels.
  void useSourceLocked(const std::string& source, const pa_sample_spec& sampleSpec, const pa_channel_map& map,
                       AudioFormat* format) {
    monitor_ = source;
    sampleFormat_ = pa_sample_spec{PA_SAMPLE_FLOAT32LE, sampleSpec.rate, sampleSpec.channels};
    map_ = map;
    if (!pa_sample_spec_valid(&sampleFormat_) || !pa_channel_map_compatible(&map_, &sampleFormat_))
      pa_channel_map_init_extend(&map_, sampleFormat_.channels, PA_CHANNEL_MAP_DEFAULT);
    format->sampleRate = sampleFormat_.rate;
    format->channels = sampleFormat_.channels;
    format->interleaved = true;
  }

  Status openSourceLocked(const std::string& name, AudioFormat* format) {
    struct SourceAnswer {
      bool done = false;
      bool found = false;
      pa_sample_spec sampleFormat{};
      pa_channel_map map{};
    } source;
    auto onSource = [](pa_context*, const pa_source_info* info, int eol, void* u) {
      auto* a = static_cast<SourceAnswer*>(u);
      if (eol != 0) {
        a->done = true;
        return;
      }
      a->sampleFormat = info->sample_spec;
      a->map = info->channel_map;
      a->found = true;
    };
    if (!runLocked(pa_context_get_source_info_by_name(context_, name.c_str(), onSource, &source), source.done) ||
        !source.found)
      return Status::failed("Could not identify the audio input device.");
    useSourceLocked(name, source.sampleFormat, source.map, format);
    return Status::success();
  }

  // Waits (releasing the lock) until `done` holds or the operation time-out passes.
  bool waitLocked(const std::function<bool()>& done) { return pulse::waitLocked(loop_, done, kOperationTimeoutUs); }

  // Waits for an introspection operation whose callback sets `done`.
  bool runLocked(pa_operation* op, const bool& done) { return pulse::runLocked(loop_, op, done, kOperationTimeoutUs); }

  // Returns 0 once connected, else the PulseAudio error.
  int ensureContextLocked() {
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return 0;
    dropContextLocked();
    if (const int err = pulse::connectLocked(loop_, "Quillet", server_, onContextState, this, kOperationTimeoutUs,
                                             &context_);
        err != 0) {
      dropContextLocked();
      return err;
    }
    contextReady_ = true;
    pa_context_set_subscribe_callback(context_, onSubscription, this);
    if (pa_operation* op = pa_context_subscribe(context_, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
      pa_operation_unref(op);
    return 0;
  }

  void dropContextLocked() {
    if (!context_) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    contextReady_ = false;
  }

  void closeLocked() {
    if (stream_) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    handler_.reset();
    queue_ = nullptr;
    streamReady_ = false;
    if (quietEvent_) pa_threaded_mainloop_get_api(loop_)->time_free(quietEvent_);
    quietEvent_ = nullptr;
    quietArmed_ = false;
    onQuiet_ = nullptr;
  }

  void notifyChangeLocked(OutputChange change) {
    if (main_ && onChange_) main_->post([cb = onChange_, change] { (*cb)(change); });
  }

  static void onContextState(pa_context* c, void* u) {
    auto* self = static_cast<PulseSystemAudio*>(u);
    if (self->contextReady_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) {
      self->contextReady_ = false;  // the server went away: the owner should rebuild
      self->notifyChangeLocked(OutputChange::kServerLost);
    }
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  static void onStreamState(pa_stream* s, void* u) {
    auto* self = static_cast<PulseSystemAudio*>(u);
    const auto st = pa_stream_get_state(s);
    // A stream that fails after it was running lost its device (a failure while connecting
    // is startIO's own error). The context callback reports a lost server, so only a stream
    // loss on a live context is reported here.
    if (st == PA_STREAM_READY) self->streamReady_ = true;
    if (!PA_STREAM_IS_GOOD(st) && self->streamReady_ && self->contextReady_) {
      self->notifyChangeLocked(OutputChange::kDefaultOutput);
    }
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  // `readable` is what the stream holds now; nothing arrives while this runs on the loop's
  // thread, so it is read without asking again (each libpulse call costs a system call).
  static void onRead(pa_stream* s, size_t readable, void* u) {
    auto* self = static_cast<PulseSystemAudio*>(u);
    while (readable > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) break;
      readable -= std::min(readable, bytes);
      if (data && self->handler_ && !self->queue_) {
        // Straight from the server's buffer; the handler runs with the loop's lock held, so
        // close() never returns while it runs.
        self->block_.assign(1, AudioBuffer{static_cast<const float*>(data), bytes, self->sampleFormat_.channels});
        (*self->handler_)(self->block_);
        if (self->quietEvent_) {
          self->lastBlockUs_ = pa_rtclock_now();
          if (!self->quietArmed_ || self->quietDueUs_ < self->lastBlockUs_ + self->quietAfterUs_ / 5)
            self->armQuietTimer(self->lastBlockUs_ + self->quietAfterUs_);
        }
      } else if (data && self->handler_) {
        // With a queue: a copy of the block travels to it. A block without data is a hole,
        // where nothing was recorded; it is only dropped.
        std::vector<float> samples(bytes / sizeof(float));
        std::memcpy(samples.data(), data, samples.size() * sizeof(float));
        self->queue_->post([handler = self->handler_, samples = std::move(samples), ch = self->sampleFormat_.channels] {
          (*handler)({AudioBuffer{samples.data(), samples.size() * sizeof(float), ch}});
        });
      }
      pa_stream_drop(s);
    }
  }

  // A fired libpulse timer stays off until it is set again.
  static void onQuietTimer(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* u) {
    auto* self = static_cast<PulseSystemAudio*>(u);
    self->quietArmed_ = false;
    const pa_usec_t quietFrom = self->lastBlockUs_ + self->quietAfterUs_;
    if (pa_rtclock_now() < quietFrom) return self->armQuietTimer(quietFrom);
    if (self->onQuiet_) self->onQuiet_();
  }

  void armQuietTimer(pa_usec_t due) {
    pa_context_rttime_restart(context_, quietEvent_, due);
    quietArmed_ = true;
    quietDueUs_ = due;
  }

  static void onSubscription(pa_context* c, pa_subscription_event_type_t t, uint32_t, void* u) {
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
    auto onServer = [](pa_context*, const pa_server_info* info, void* u2) {
      auto* self = static_cast<PulseSystemAudio*>(u2);
      const std::string sink = info && info->default_sink_name ? info->default_sink_name : "";
      if (sink != self->defaultSink_) {
        self->defaultSink_ = sink;
        self->notifyChangeLocked(OutputChange::kDefaultOutput);
      }
    };
    if (pa_operation* op = pa_context_get_server_info(c, onServer, u)) pa_operation_unref(op);
  }

  const std::string server_;
  const RecordTarget target_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool contextReady_ = false;
  pa_stream* stream_ = nullptr;
  bool streamReady_ = false;
  std::string defaultSink_;
  std::string monitor_;
  pa_sample_spec sampleFormat_{};
  pa_channel_map map_{};
  Executor* queue_ = nullptr;
  std::shared_ptr<InputHandler> handler_;
  std::vector<AudioBuffer> block_;  // the block handed over straight, kept for its storage
  pa_time_event* quietEvent_ = nullptr;
  pa_usec_t quietAfterUs_ = 0;
  pa_usec_t lastBlockUs_ = 0;  // when the last block came
  bool quietArmed_ = false;    // the quiet timer is set,
  pa_usec_t quietDueUs_ = 0;   // for then
  Task onQuiet_;
  Executor* main_ = nullptr;
  std::shared_ptr<std::function<void(OutputChange)>> onChange_;
};

// The microphone: the same recorder on the default source.
class PulseMicrophone final : public MicrophoneBackend {
 public:
  explicit PulseMicrophone(std::string server) : recorder_(std::move(server), RecordTarget::kDefaultInput) {}
  Status open(AudioFormat* format) override { return recorder_.open(format); }
  Status startIO(Executor& queue, InputHandler onInput) override { return recorder_.startIO(queue, std::move(onInput)); }
  void close() override { recorder_.close(); }

 private:
  PulseSystemAudio recorder_;
};

}  // namespace

std::unique_ptr<SystemAudioBackend> makePulseSystemAudio(std::string server) {
  return std::make_unique<PulseSystemAudio>(std::move(server));
}

std::unique_ptr<MicrophoneBackend> makePulseMicrophone(std::string server) {
  return std::make_unique<PulseMicrophone>(std::move(server));
}

}  // namespace quillet::platform
