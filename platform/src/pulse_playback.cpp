// Playback on PulseAudio: each output is a playback stream of mono float32 samples with a
// threaded main loop and a connection of its own. Every field of an output is touched only
// with its loop's lock held (the loop's own callbacks run with it held).
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include <deque>
#include <utility>
#include <vector>

#include "pulse_util.h"
#include "quillet/platform/audio_playback.h"

namespace quillet::platform {
namespace {

constexpr pa_usec_t kOperationTimeoutUs = 5 * PA_USEC_PER_SEC;
constexpr pa_usec_t kTargetLatencyUs = 100 * PA_USEC_PER_MSEC;
// Silence played when an output starts, so that its clock runs at once: a caller can tell
// a device that renders from one that is powered down before the first buffer.
constexpr pa_usec_t kStartSilenceUs = 100 * PA_USEC_PER_MSEC;
constexpr int32_t kMaxSampleRate = 384000;

// A threaded main loop with one connected context.
class Connection {
 public:
  Connection() {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ && pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }
  ~Connection() {
    if (!loop_) return;
    lock();
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    unlock();
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void lock() { pa_threaded_mainloop_lock(loop_); }
  void unlock() { pa_threaded_mainloop_unlock(loop_); }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  pa_context* context() const { return context_; }
  pa_threaded_mainloop* loop() const { return loop_; }

  // Connects (lock held); returns 0 or the PulseAudio error. `onLost` runs (lock held) when
  // a ready connection breaks.
  int connectLocked(const std::string& server, std::function<void()> onLost) {
    if (!loop_) return PA_ERR_INTERNAL;
    onLost_ = std::move(onLost);
    const int err = pulse::connectLocked(loop_, "Quillet playback", server, onContextState, this, kOperationTimeoutUs,
                                         &context_);
    ready_ = err == 0;
    return err;
  }

  // Lock held: `onLost` is not called any more. Its owner calls this before it goes, so that a
  // connection that breaks meanwhile finds nothing to call back into.
  void clearOnLostLocked() { onLost_ = nullptr; }

  // Waits (releasing the lock) until `done` holds or the operation time-out passes.
  bool waitLocked(const std::function<bool()>& done) { return pulse::waitLocked(loop_, done, kOperationTimeoutUs); }

  // Waits for an introspection operation whose callback sets `done`.
  bool runLocked(pa_operation* op, const bool& done) { return pulse::runLocked(loop_, op, done, kOperationTimeoutUs); }

 private:
  static void onContextState(pa_context* c, void* u) {
    auto* self = static_cast<Connection*>(u);
    if (self->ready_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) {
      self->ready_ = false;
      if (self->onLost_) self->onLost_();
    }
    self->signal();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool ready_ = false;
  std::function<void()> onLost_;
};

class Locked {
 public:
  explicit Locked(Connection& c) : c_(c) { c_.lock(); }
  ~Locked() { c_.unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  Connection& c_;
};

struct SinkAnswer {
  bool done = false;
  bool found = false;
  std::string name;
};

void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* u) {
  auto* a = static_cast<SinkAnswer*>(u);
  if (eol != 0) {
    a->done = true;
    return;
  }
  if (info && info->name) {
    a->found = true;
    a->name = info->name;
  }
}

class PulseOutput final : public PlaybackOutput {
 public:
  ~PulseOutput() override {
    std::vector<std::function<void(Status)>> dropped;
    {
      Locked lock(connection_);
      // The connection outlives this object's other members (it is destroyed last) and its
      // loop runs until then: a server lost in between must not reach onLostLocked().
      connection_.clearOnLostLocked();
      dropped = takeAllLocked();
      if (stream_) {
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
    }
    for (auto& done : dropped) done(Status::success());
  }

  // Null with `error` set when the stream cannot be made.
  static std::unique_ptr<PulseOutput> open(const std::string& server, int32_t rate, std::optional<uint32_t> device,
                                           Status* error) {
    std::unique_ptr<PulseOutput> output(new PulseOutput());
    const Status opened = output->openStream(server, rate, device);
    if (!opened.ok()) {
      if (error) *error = opened;
      return nullptr;
    }
    return output;
  }

  std::optional<int64_t> renderTime() override {
    Locked lock(connection_);
    if (!stream_ || lost_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return std::nullopt;
    pa_usec_t time = 0;
    if (pa_stream_get_time(stream_, &time) < 0) return std::nullopt;
    return static_cast<int64_t>(time);
  }

  void schedule(const float* samples, size_t count, std::function<void(Status)> done) override {
    {
      Locked lock(connection_);
      if (!lost_) {
        pending_.push_back(Buffer{std::vector<float>(samples, samples + count), 0, std::move(done)});
        writeLocked();
        return;
      }
    }
    done(lostStatus());
  }

  void stopPlayer() override {
    std::vector<std::function<void(Status)>> dropped;
    {
      Locked lock(connection_);
      dropped = takeAllLocked();
      if (stream_ && !lost_) {
        if (pa_operation* op = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(op);
      }
    }
    for (auto& done : dropped) done(Status::success());
  }

 private:
  struct Buffer {
    std::vector<float> samples;
    size_t written = 0;
    std::function<void(Status)> done;
  };

  PulseOutput() = default;

  static Status lostStatus() {
    return Status::failed("The audio output was lost before the sound finished playing.");
  }

  Status openStream(const std::string& server, int32_t rate, std::optional<uint32_t> device) {
    if (rate < 1 || rate > kMaxSampleRate)
      return Status::failed("Cannot play sound at a sample rate of " + std::to_string(rate) + " Hz.");
    Locked lock(connection_);
    if (int err = connection_.connectLocked(server, [this] { onLostLocked(); }); err != 0)
      return Status::failed("Could not reach the sound server (" + pulse::describeError(err) + ").");
    std::string sink;
    if (device) {
      SinkAnswer answer;
      connection_.runLocked(pa_context_get_sink_info_by_index(connection_.context(), *device, onSinkInfo, &answer),
                            answer.done);
      if (!answer.found) return Status::failed("No audio output device has the id " + std::to_string(*device) + ".");
      sink = answer.name;
    }
    const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(rate), 1};
    stream_ = pa_stream_new(connection_.context(), "Quillet speech", &format, nullptr);
    if (!stream_)
      return Status::failed("Could not open an audio output (" +
                            pulse::describeError(pa_context_errno(connection_.context())) + ").");
    pa_stream_set_state_callback(stream_, onStreamState, this);
    pa_stream_set_write_callback(stream_, onWritable, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kTargetLatencyUs, &format));
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                PA_STREAM_AUTO_TIMING_UPDATE);
    // A chosen device is kept: the stream fails with it rather than moving elsewhere.
    if (device) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
    int err = 0;
    if (pa_stream_connect_playback(stream_, sink.empty() ? nullptr : sink.c_str(), &attr, flags, nullptr, nullptr) <
        0) {
      err = pa_context_errno(connection_.context());
    } else {
      const bool settled = connection_.waitLocked([&] {
        const auto st = pa_stream_get_state(stream_);
        return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
      });
      if (!settled) err = PA_ERR_TIMEOUT;
      else if (pa_stream_get_state(stream_) != PA_STREAM_READY) err = pa_context_errno(connection_.context());
    }
    if (err != 0 || pa_stream_get_state(stream_) != PA_STREAM_READY)
      return Status::failed("Could not open an audio output (" + pulse::describeError(err == 0 ? PA_ERR_UNKNOWN : err) +
                            ").");
    ready_ = true;
    std::vector<float> silence(pa_usec_to_bytes(kStartSilenceUs, &format) / sizeof(float), 0.0f);
    pa_stream_write(stream_, silence.data(), silence.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
    if (pa_operation* op = pa_stream_trigger(stream_, nullptr, nullptr)) pa_operation_unref(op);
    return Status::success();
  }

  // Writes what the server has room for; once every queued sample is written, asks the server
  // to tell when they have all played.
  void writeLocked() {
    if (!stream_ || lost_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
    size_t room = pa_stream_writable_size(stream_);
    for (Buffer& b : pending_) {
      while (b.written < b.samples.size() && room >= sizeof(float)) {
        const size_t n = std::min(b.samples.size() - b.written, room / sizeof(float));
        if (pa_stream_write(stream_, b.samples.data() + b.written, n * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE) < 0)
          return;
        b.written += n;
        room -= n * sizeof(float);
      }
      if (b.written < b.samples.size()) return;
    }
    if (!drain_ && !pending_.empty()) {
      draining_ = pending_.size();
      drain_ = pa_stream_drain(stream_, onDrained, this);
    }
  }

  std::vector<std::function<void(Status)>> takeAllLocked() {
    if (drain_) {
      pa_operation_cancel(drain_);
      pa_operation_unref(drain_);
      drain_ = nullptr;
    }
    draining_ = 0;
    std::vector<std::function<void(Status)>> dones;
    for (Buffer& b : pending_) dones.push_back(std::move(b.done));
    pending_.clear();
    return dones;
  }

  // The loop's thread, lock held: every buffer still waiting fails.
  void onLostLocked() {
    if (lost_) return;
    lost_ = true;
    for (auto& done : takeAllLocked()) done(lostStatus());
  }

  static void onStreamState(pa_stream* s, void* u) {
    auto* self = static_cast<PulseOutput*>(u);
    if (self->ready_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(s))) self->onLostLocked();
    self->connection_.signal();
  }

  static void onWritable(pa_stream*, size_t, void* u) { static_cast<PulseOutput*>(u)->writeLocked(); }

  static void onDrained(pa_stream*, int, void* u) {
    auto* self = static_cast<PulseOutput*>(u);
    if (self->drain_) pa_operation_unref(self->drain_);
    self->drain_ = nullptr;
    std::vector<std::function<void(Status)>> played;
    for (size_t i = 0; i < self->draining_ && !self->pending_.empty(); ++i) {
      played.push_back(std::move(self->pending_.front().done));
      self->pending_.pop_front();
    }
    self->draining_ = 0;
    self->writeLocked();
    for (auto& done : played) done(Status::success());
  }

  Connection connection_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
  bool lost_ = false;
  std::deque<Buffer> pending_;
  pa_operation* drain_ = nullptr;
  size_t draining_ = 0;  // buffers at the front of `pending_` that the running drain covers
};

class PulsePlayback final : public AudioPlayback {
 public:
  explicit PulsePlayback(std::string server) : server_(std::move(server)) {}

  std::unique_ptr<PlaybackOutput> start(int32_t sampleRate, std::optional<uint32_t> device, Status* error) override {
    return PulseOutput::open(server_, sampleRate, device, error);
  }

  std::vector<PlaybackDevice> devices() override {
    Connection connection;
    Locked lock(connection);
    std::vector<PlaybackDevice> out;
    if (connection.connectLocked(server_, nullptr) != 0) return out;
    struct Answer {
      bool done = false;
      std::vector<PlaybackDevice>* out;
    } answer{false, &out};
    auto onSink = [](pa_context*, const pa_sink_info* info, int eol, void* u) {
      auto* a = static_cast<Answer*>(u);
      if (eol != 0) {
        a->done = true;
        return;
      }
      if (!info) return;
      const std::string description = info->description ? info->description : "";
      a->out->push_back({info->index, description.empty() ? "Unknown" : description});
    };
    if (!connection.runLocked(pa_context_get_sink_info_list(connection.context(), onSink, &answer), answer.done))
      out.clear();
    return out;
  }

 private:
  const std::string server_;
};

}  // namespace

std::shared_ptr<AudioPlayback> makePulsePlayback(std::string server) {
  return std::make_shared<PulsePlayback>(std::move(server));
}

}  // namespace quillet::platform
