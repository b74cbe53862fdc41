// Small helpers shared by the PulseAudio backends.
#pragma once

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>
#include <pulse/thread-mainloop.h>
#include <pulse/timeval.h>

#include <functional>
#include <string>

namespace quillet::platform::pulse {

// A PulseAudio error code as it appears in our messages: 'Connection refused' (6).
inline std::string describeError(int err) {
  const char* text = pa_strerror(err);
  return "'" + std::string(text ? text : "?") + "' (" + std::to_string(err) + ")";
}

inline std::string property(const pa_proplist* list, const char* key) {
  const char* value = list ? pa_proplist_gets(list, key) : nullptr;
  return value ? value : "";
}

inline const char* serverOrNull(const std::string& server) { return server.empty() ? nullptr : server.c_str(); }

// Waits (releasing the loop's lock, which the caller holds) until `done` holds or `timeout`
// passes; returns `done` at the end.
inline bool waitLocked(pa_threaded_mainloop* loop, const std::function<bool()>& done, pa_usec_t timeout) {
  struct Timeout {
    pa_threaded_mainloop* loop;
    bool fired = false;
  } timer{loop};
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
  timeval when;
  pa_timeval_add(pa_gettimeofday(&when), timeout);
  pa_time_event* event = api->time_new(
      api, &when,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* u) {
        auto* t = static_cast<Timeout*>(u);
        t->fired = true;
        pa_threaded_mainloop_signal(t->loop, 0);
      },
      &timer);
  while (!done() && !timer.fired) pa_threaded_mainloop_wait(loop);
  api->time_free(event);
  return done();
}

// Waits for an introspection operation whose callback sets `done`; cancels it on time-out.
inline bool runLocked(pa_threaded_mainloop* loop, pa_operation* op, const bool& done, pa_usec_t timeout) {
  if (!op) return false;
  pa_operation_set_state_callback(
      op, [](pa_operation*, void* u) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(u), 0); }, loop);
  waitLocked(loop, [&] { return done || pa_operation_get_state(op) != PA_OPERATION_RUNNING; }, timeout);
  if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
  pa_operation_unref(op);
  return done;
}

// Makes a context named `name` on `loop`, with `onState` (which must signal the loop) as its
// state callback, and connects it to `server` (the default one when empty) without starting a
// daemon; waits (lock held) until it is ready or has failed, `timeout` at most. Returns 0 or the
// PulseAudio error. `*context` is set whenever a context was made, on failure too: the caller
// disconnects and unrefs it either way.
inline int connectLocked(pa_threaded_mainloop* loop, const char* name, const std::string& server,
                         pa_context_notify_cb_t onState, void* data, pa_usec_t timeout, pa_context** context) {
  *context = pa_context_new(pa_threaded_mainloop_get_api(loop), name);
  if (!*context) return PA_ERR_INTERNAL;
  pa_context_set_state_callback(*context, onState, data);
  int err = 0;
  if (pa_context_connect(*context, serverOrNull(server), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    err = pa_context_errno(*context);
  } else {
    const bool settled = waitLocked(
        loop,
        [&] {
          const auto st = pa_context_get_state(*context);
          return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
        },
        timeout);
    if (!settled) return PA_ERR_TIMEOUT;
    if (pa_context_get_state(*context) == PA_CONTEXT_READY) return 0;
    err = pa_context_errno(*context);
  }
  // A refused connection can leave no error of its own.
  return err == 0 ? PA_ERR_CONNECTIONREFUSED : err;
}

}  // namespace quillet::platform::pulse
