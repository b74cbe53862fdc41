/*
 * Asks a PulseAudio server again and again whether what a test needs is there.
 * waitUntilPulseReady() calls missing() with a pause between tries; each call opens a new Probe
 * connection and returns the first gap as text, where empty text means ready. Probe turns
 * libpulse's callback requests into blocking calls by running a main loop of its own. One deadline
 * passes through all of these, so a slow query uses up the time of the later ones. socketAccepts()
 * is a cheaper check that speaks no protocol.
 */
#include "testing/pulse_ready.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace quillet::platform::testing {
namespace {

using Clock = std::chrono::steady_clock;

// One connection on a loop of its own, driven by this thread until a deadline.
class Probe {
 public:
  Probe(const std::string& server, Clock::time_point deadline) : deadline_(deadline) {
    loop_ = pa_mainloop_new();
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "Quillet test probe");
    // The flag keeps libpulse from launching a daemon of its own when none answers, which would
    // hide that the private one is not up.
    if (pa_context_connect(context_, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
    // Ends on success, on failure or at the deadline alike, so a caller must check connected()
    // before any query.
    spin([&] {
      const auto st = pa_context_get_state(context_);
      return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
    });
  }
  ~Probe() {
    // The context works through the loop's API, so it is released before the loop is freed.
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_mainloop_free(loop_);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  bool connected() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

  // The server's default output; empty when it names none or does not answer in time.
  std::string defaultSink() {
    struct Answer {
      bool done = false;
      std::string sink;
    } answer;
    run(pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* info, void* u) {
              auto* a = static_cast<Answer*>(u);
              // `info` is null when the request failed; the name then stays empty, but the answer
              // still counts as given.
              if (info && info->default_sink_name) a->sink = info->default_sink_name;
              a->done = true;
            },
            &answer),
        answer.done);
    return answer.sink;
  }

  // The monitor source of `sink`; empty when the sink or its monitor is not known.
  std::string monitorOf(const std::string& sink) {
    struct Answer {
      bool done = false;
      std::string monitor;
    } answer;
    run(pa_context_get_sink_info_by_name(
            context_, sink.c_str(),
            [](pa_context*, const pa_sink_info* info, int eol, void* u) {
              auto* a = static_cast<Answer*>(u);
              // libpulse calls this once per match with `eol` 0, then a last time with a positive
              // value at the end of the list or a negative one on an error, such as an unknown
              // name. Only that last call completes the answer.
              if (eol != 0) {
                a->done = true;
              } else if (info && info->monitor_source_name) {
                a->monitor = info->monitor_source_name;
              }
            },
            &answer),
        answer.done);
    return answer.monitor;
  }

  bool hasSource(const std::string& name) {
    struct Answer {
      bool done = false;
      bool found = false;
    } answer;
    run(pa_context_get_source_info_by_name(
            context_, name.c_str(),
            [](pa_context*, const pa_source_info* info, int eol, void* u) {
              auto* a = static_cast<Answer*>(u);
              // As in monitorOf(), the closing call sets `done`; an unknown name brings that call
              // alone and leaves `found` false.
              if (eol != 0) {
                a->done = true;
              } else if (info) {
                a->found = true;
              }
            },
            &answer),
        answer.done);
    return answer.found;
  }

 private:
  // Runs the loop, waking at least every 50 ms, until `done` or the deadline.
  template <class Done>
  void spin(Done&& done) {
    while (!done() && Clock::now() < deadline_) {
      // The timeout is in microseconds, so one wait lasts 50 ms at most and the deadline is
      // overrun by little more than that.
      if (pa_mainloop_prepare(loop_, 50 * 1000) < 0 || pa_mainloop_poll(loop_) < 0 || pa_mainloop_dispatch(loop_) < 0)
        return;
    }
  }

  // Waits for one request and releases it. `done` is a reference to the caller's answer, so the
  // loop sees the callback set it. A null `op`, which libpulse returns when it cannot send the
  // request, leaves the answer at its defaults.
  void run(pa_operation* op, const bool& done) {
    if (!op) return;
    spin([&] { return done || pa_operation_get_state(op) != PA_OPERATION_RUNNING || !connected(); });
    // The callback writes to a local variable of the caller, so a request still running at the
    // deadline must be cancelled before that variable goes away.
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_unref(op);
  }

  Clock::time_point deadline_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// What is still missing; empty once everything is there.
std::string missing(const std::string& server, const PulseNeeds& needs, Clock::time_point deadline) {
  Probe probe(server, deadline);
  if (!probe.connected()) return "the server at " + server + " does not answer";
  // The checks build on each other: the default output gives the name whose monitor is looked up,
  // and that monitor must then exist as a source. Without a wanted output, all three are skipped.
  if (!needs.defaultSink.empty()) {
    const std::string sink = probe.defaultSink();
    if (sink != needs.defaultSink)
      return "the default output is \"" + sink + "\", not \"" + needs.defaultSink + "\"";
    const std::string monitor = probe.monitorOf(sink);
    if (monitor.empty()) return "the output \"" + sink + "\" is not listed with a monitor";
    if (!probe.hasSource(monitor)) return "the monitor \"" + monitor + "\" is not listed as a source";
  }
  for (const std::string& source : needs.sources)
    if (!probe.hasSource(source)) return "the source \"" + source + "\" is not listed";
  return {};
}

}  // namespace

bool socketAccepts(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating zero must fit too: in the 108 bytes that Linux gives, a path of 107 characters
  // passes and one of 108 is refused rather than cut short.
  if (path.size() >= sizeof addr.sun_path) {
    ::close(fd);
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool waitUntilPulseReady(const std::string& server, const PulseNeeds& needs, std::string* why,
                         std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string gap;
  // The first try comes before the time check, so `why` has a text to report even with a timeout
  // of zero.
  do {
    gap = missing(server, needs, deadline);
    if (gap.empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (Clock::now() < deadline);
  if (why) *why = gap;
  return false;
}

}  // namespace quillet::platform::testing
