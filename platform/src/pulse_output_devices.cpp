// The default output as PulseAudio describes it: the default sink's bus, form factor and
// active port, read again on every server or sink event. Everything happens on the
// connection's own thread; callers read the last description from memory.
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include <mutex>

#include "pulse_util.h"
#include "quillet/platform/output_devices.h"

namespace quillet::platform {
namespace {

// Delay before each new attempt after a failed or lost connection: 5 s.
constexpr pa_usec_t kReconnectUs = 5 * PA_USEC_PER_SEC;

OutputPortType portType(const pa_sink_port_info* port) {
  switch (port->type) {
    case PA_DEVICE_PORT_TYPE_UNKNOWN:
      return OutputPortType::unknown;
    case PA_DEVICE_PORT_TYPE_SPEAKER:
      return OutputPortType::speaker;
    case PA_DEVICE_PORT_TYPE_HEADPHONES:
      return OutputPortType::headphones;
    case PA_DEVICE_PORT_TYPE_HEADSET:
      return OutputPortType::headset;
    case PA_DEVICE_PORT_TYPE_HDMI:
      return OutputPortType::hdmi;
    default:
      return OutputPortType::other;
  }
}

// What a server that answered but plays through no output reads as.
OutputDevice answeredWithoutOutput() {
  OutputDevice device;
  device.serverReachable = true;
  return device;
}

// Keeps one connection on a PulseAudio thread of its own. A ready connection subscribes to events
// and reads the server info, which names the default sink; that sink is then queried and the
// result published. Methods ending in Locked need the loop's lock or must run on its thread; mu_
// separately guards what other threads use.
class PulseOutputDevices final : public OutputDevices {
 public:
  explicit PulseOutputDevices(std::string server) : server_(std::move(server)) {
    loop_ = pa_threaded_mainloop_new();
    // Without a loop, current() stays nullopt and the watcher is never told anything.
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    // The connection is set up before the thread starts; its callbacks come once the loop runs.
    connectLocked();
    pa_threaded_mainloop_unlock(loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_lock(loop_);
      dropLocked();
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }

  // Context and retry timer are removed under the lock, so neither can call back into this object.
  // The lock must be released before pa_threaded_mainloop_stop, which waits for the loop's thread
  // and would deadlock otherwise.
  ~PulseOutputDevices() override {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    dropLocked();
    if (retry_) {
      pa_threaded_mainloop_get_api(loop_)->time_free(retry_);
      retry_ = nullptr;
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  // Empty until the first publish, which tells "not known yet" from a description without an
  // output. Never waits for the server.
  std::optional<OutputDevice> current() const override {
    std::lock_guard lock(mu_);
    return device_;
  }

  void watch(Executor& main, std::function<void()> onChange) override {
    // Stores main by address, so the executor has to outlive its use here. A second call replaces
    // the first watcher, and a description published earlier is not reported again.
    std::lock_guard lock(mu_);
    main_ = &main;
    onChange_ = std::make_shared<std::function<void()>>(std::move(onChange));
  }

 private:
  void connectLocked() {
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Quillet output");
    if (!context_) return;
    pa_context_set_state_callback(context_, onState, this);
    // NOAUTOSPAWN keeps this from starting a PulseAudio server just to ask about its output.
    if (pa_context_connect(context_, pulse::serverOrNull(server_), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      dropLocked();
      publish(OutputDevice{});
      scheduleReconnectLocked();
    }
  }

  void dropLocked() {
    if (!context_) return;
    // Callbacks are cleared first, because disconnecting changes the context's state and onState
    // would otherwise run again and schedule another attempt.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }

  void scheduleReconnectLocked() {
    // A single timer at a time: a second request while one is pending changes nothing.
    if (retry_) return;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    timeval when;
    pa_timeval_add(pa_gettimeofday(&when), kReconnectUs);
    retry_ = api->time_new(
        api, &when,
        [](pa_mainloop_api* a, pa_time_event* e, const timeval*, void* u) {
          auto* self = static_cast<PulseOutputDevices*>(u);
          // The timer event is freed and retry_ cleared before connecting, since connectLocked may
          // fail at once and has to be able to schedule the next attempt.
          a->time_free(e);
          self->retry_ = nullptr;
          self->connectLocked();
        },
        this);
  }

  // Stores a new description and tells the watcher when it differs (or is the first).
  void publish(const OutputDevice& device) {
    std::shared_ptr<std::function<void()>> callback;
    Executor* main = nullptr;
    {
      std::lock_guard lock(mu_);
      // An empty optional equals no description, so the first one always gets through; later
      // repeats, such as a volume change that leaves these fields alone, stop here.
      if (device_ == device) return;
      device_ = device;
      callback = onChange_;
      main = main_;
    }
    // Posted after mu_ is released, so a watcher may call current() or watch(). The task holds the
    // function itself and not this object, so it stays valid if a new watcher replaces it.
    if (main && callback) main->post([callback] { (*callback)(); });
  }

  void readLocked() {
    // Dropping the operation's reference does not cancel it; the answer still arrives in onServer.
    if (pa_operation* op = pa_context_get_server_info(context_, onServer, this)) pa_operation_unref(op);
  }

  static void onState(pa_context* c, void* u) {
    auto* self = static_cast<PulseOutputDevices*>(u);
    const auto state = pa_context_get_state(c);
    if (state == PA_CONTEXT_READY) {
      pa_context_set_subscribe_callback(c, onEvent, self);
      // Server events cover a change of the default sink, sink events a change of its active port.
      const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK);
      if (pa_operation* op = pa_context_subscribe(c, mask, nullptr, nullptr)) pa_operation_unref(op);
      self->readLocked();
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
      // The server went away (or never answered): nothing plays through it until it is back.
      self->dropLocked();
      // Unlike answeredWithoutOutput(), this does not set serverReachable, so users can tell a
      // lost server from one without an output.
      self->publish(OutputDevice{});
      self->scheduleReconnectLocked();
    }
  }

  static void onEvent(pa_context*, pa_subscription_event_type_t type, uint32_t, void* u) {
    // Masks out the kind of event: new, changed and removed all lead to a full read.
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER || facility == PA_SUBSCRIPTION_EVENT_SINK)
      static_cast<PulseOutputDevices*>(u)->readLocked();
  }

  static void onServer(pa_context* c, const pa_server_info* info, void* u) {
    auto* self = static_cast<PulseOutputDevices*>(u);
    // Copied into a string; a null info, which marks a failed query, ends up as an empty name like
    // a missing default sink.
    const std::string sink = info && info->default_sink_name ? info->default_sink_name : "";
    if (sink.empty()) {
      self->publish(answeredWithoutOutput());
      return;
    }
    if (pa_operation* op = pa_context_get_sink_info_by_name(c, sink.c_str(), onSink, self)) pa_operation_unref(op);
  }

  static void onSink(pa_context*, const pa_sink_info* info, int eol, void* u) {
    auto* self = static_cast<PulseOutputDevices*>(u);
    // PulseAudio calls this with eol 0 and the sink's info, then with a positive eol to end the
    // list; a negative eol means the query failed. A normal read thus publishes once.
    if (eol < 0) self->publish(answeredWithoutOutput());  // the default sink vanished meanwhile
    if (eol != 0 || !info) return;
    OutputDevice device;
    device.present = true;
    device.serverReachable = true;
    device.name = info->name ? info->name : "";
    device.bus = pulse::property(info->proplist, "device.bus");
    device.formFactor = pulse::property(info->proplist, "device.form_factor");
    // A sink may have no active port; activePort is then left as it was constructed.
    if (const pa_sink_port_info* port = info->active_port)
      device.activePort = OutputPort{port->name ? port->name : "", portType(port)};
    self->publish(device);
  }

  const std::string server_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;   // loop thread, or with the loop's lock
  pa_time_event* retry_ = nullptr;  // loop thread, or with the loop's lock
  mutable std::mutex mu_;           // guards the three below
  std::optional<OutputDevice> device_;
  Executor* main_ = nullptr;
  std::shared_ptr<std::function<void()>> onChange_;
};

}  // namespace

std::unique_ptr<OutputDevices> makePulseOutputDevices(std::string server) {
  return std::make_unique<PulseOutputDevices>(std::move(server));
}

}  // namespace quillet::platform
