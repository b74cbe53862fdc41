// Lists PulseAudio source-outputs with a private, single-threaded main loop that runs on
// the caller's thread for at most a few seconds.
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

#include <chrono>
#include <functional>
#include <set>

#include "pulse_util.h"
#include "quillet/platform/recording_streams.h"

namespace quillet::platform {
namespace {

// One budget for the whole call: connecting and listing share it.
constexpr auto kTimeout = std::chrono::seconds(3);

// The two lists may finish in either order, so streams keep their source's index and are matched
// with the monitors only once both are complete.
struct Listing {
  std::vector<std::pair<uint32_t, RecordingStream>> outputs;  // source index, stream
  std::set<uint32_t> monitors;                                 // indexes of monitor sources
  // One for each list requested; the wait ends at zero.
  int pending = 2;
  bool failed = false;
};

void onSourceOutput(pa_context*, const pa_source_output_info* info, int eol, void* userdata) {
  auto* l = static_cast<Listing*>(userdata);
  // The last call of a list carries no entry: eol is positive at its end and negative on an error.
  // Both count as finished, so an error ends the wait at once instead of using up the time-out.
  if (eol != 0) {
    l->failed |= eol < 0;
    --l->pending;
    return;
  }
  RecordingStream s;
  s.processBinary = pulse::property(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
  s.applicationId = pulse::property(info->proplist, PA_PROP_APPLICATION_ID);
  s.portalAppId = pulse::property(info->proplist, "pipewire.access.portal.app_id");
  s.applicationName = pulse::property(info->proplist, PA_PROP_APPLICATION_NAME);
  s.corked = info->corked != 0;
  l->outputs.emplace_back(info->source, std::move(s));
}

void onSource(pa_context*, const pa_source_info* info, int eol, void* userdata) {
  auto* l = static_cast<Listing*>(userdata);
  if (eol != 0) {
    l->failed |= eol < 0;
    --l->pending;
    return;
  }
  // A source that is no sink's monitor, such as a microphone, has the invalid index here.
  if (info->monitor_of_sink != PA_INVALID_INDEX) l->monitors.insert(info->index);
}

class Session {
 public:
  Session() : loop_(pa_mainloop_new()) {}
  ~Session() {
    // The context uses the loop's API, so it must go before the loop is freed.
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    pa_mainloop_free(loop_);
  }

  Status connect(const std::string& server) {
    ctx_ = pa_context_new(pa_mainloop_get_api(loop_), "Quillet");
    if (!ctx_) return Status::failed("Could not reach the sound server.");
    // Without autospawn, listing never starts a sound server that was not running.
    if (pa_context_connect(ctx_, pulse::serverOrNull(server), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return Status::failed("Could not reach the sound server (" + pulse::describeError(pa_context_errno(ctx_)) + ").");
    const bool ready = iterateUntil([&] {
      const auto st = pa_context_get_state(ctx_);
      return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    });
    if (!ready || pa_context_get_state(ctx_) != PA_CONTEXT_READY)
      return Status::failed("Could not reach the sound server (" + pulse::describeError(pa_context_errno(ctx_)) + ").");
    return Status::success();
  }

  // Runs the loop until `done` holds, the connection fails or the time is up.
  bool iterateUntil(const std::function<bool()>& done) {
    while (!done()) {
      const auto left = deadline_ - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      // One turn of the loop, blocking no longer than the time left. The time-out is in
      // microseconds, at most 3,000,000, which fits an int.
      if (pa_mainloop_prepare(loop_, static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(left).count())) < 0 ||
          pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0)
        return false;
      // The condition is asked once more because connect() counts a failed state as settled and
      // then reads the error itself.
      if (ctx_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) return done();
    }
    return true;
  }

  pa_context* context() { return ctx_; }

 private:
  pa_mainloop* loop_;
  pa_context* ctx_ = nullptr;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::now() + kTimeout;
};

}  // namespace

Status listRecordingStreams(std::vector<RecordingStream>* streams, const std::string& server) {
  // Streams are added only after everything succeeded, so a failure leaves the list empty.
  streams->clear();
  Session session;
  if (Status s = session.connect(server); !s.ok()) return s;
  Listing listing;
  pa_operation* outputs = pa_context_get_source_output_info_list(session.context(), onSourceOutput, &listing);
  pa_operation* sources = pa_context_get_source_info_list(session.context(), onSource, &listing);
  // If either request could not be made, this is false without waiting.
  const bool done = outputs && sources && session.iterateUntil([&] { return listing.pending == 0; });
  for (pa_operation* op : {outputs, sources}) {
    if (!op) continue;
    // An unfinished operation still points at `listing`, which is destroyed before `session`;
    // cancelling keeps its callback from running on it.
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
  }
  if (!done || listing.failed) return Status::failed("Could not list the recording streams.");
  for (auto& [source, stream] : listing.outputs) {
    stream.fromMonitor = listing.monitors.count(source) > 0;
    streams->push_back(std::move(stream));
  }
  return Status::success();
}

}  // namespace quillet::platform
