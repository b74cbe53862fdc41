#include "quillet/platform/glib_main_loop.h"

#include <glib.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace quillet::platform {
namespace {

guint roundUpMs(Duration d) {
  if (d <= Duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms > G_MAXUINT ? G_MAXUINT : static_cast<guint>(ms);
}

}  // namespace

// Tasks from any thread pass through our own locked queue; GLib only carries the wake-up.
// Timer sources are made, run and destroyed on the main thread alone. (GLib's own locks are
// invisible to the thread sanitizer; ours make every hand-over visible.)
struct GlibMainLoop::Impl {
  struct Timer {
    Impl* impl;
    GSource* source;
    std::shared_ptr<std::atomic<bool>> cancelled;
    Task task;
    bool repeats;
  };

  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread::id owner;

  std::mutex mu;
  std::deque<Task> tasks;       // guarded by mu
  GSource* wake = nullptr;      // guarded by mu: the idle source that will drain `tasks`
  std::unordered_set<GSource*> timers;  // main thread only

  static gboolean drain(gpointer p) {
    auto* self = static_cast<Impl*>(p);
    std::deque<Task> batch;
    {
      std::lock_guard lock(self->mu);
      batch.swap(self->tasks);
      g_source_unref(self->wake);
      self->wake = nullptr;
    }
    for (Task& task : batch) task();  // tasks they post come in a later batch: FIFO holds
    return G_SOURCE_REMOVE;
  }

  static gboolean fire(gpointer p) {
    auto* t = static_cast<Timer*>(p);
    if (t->cancelled->load(std::memory_order_acquire)) return G_SOURCE_REMOVE;
    t->task();
    return t->repeats && !t->cancelled->load(std::memory_order_acquire) ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  static void forget(gpointer p) {
    auto* t = static_cast<Timer*>(p);
    t->impl->timers.erase(t->source);
    delete t;
  }

  void enqueue(Task task) {
    std::lock_guard lock(mu);
    tasks.push_back(std::move(task));
    if (wake) return;
    wake = g_idle_source_new();
    g_source_set_priority(wake, G_PRIORITY_DEFAULT);
    g_source_set_callback(wake, drain, this, nullptr);
    g_source_attach(wake, context);  // keeps our reference until drain drops it
  }

  // Main thread only.
  void arm(GSource* source, const TimerHandle& handle, Task task, bool repeats) {
    auto* t = new Timer{this, source, handle.flag(), std::move(task), repeats};
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, fire, t, forget);
    timers.insert(source);
    g_source_attach(source, context);
    g_source_unref(source);
  }

  TimerHandle schedule(std::function<GSource*()> makeSource, Task task, bool repeats) {
    TimerHandle handle = TimerHandle::make();
    auto armIt = [this, makeSource = std::move(makeSource), handle, task = std::move(task), repeats]() mutable {
      if (!handle.cancelled()) arm(makeSource(), handle, std::move(task), repeats);
    };
    if (std::this_thread::get_id() == owner) {
      armIt();
    } else {
      enqueue(std::move(armIt));
    }
    return handle;
  }
};

GlibMainLoop::GlibMainLoop() : impl_(std::make_unique<Impl>()) {
  impl_->context = g_main_context_ref_thread_default();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  impl_->owner = std::this_thread::get_id();
}

GlibMainLoop::~GlibMainLoop() {
  // Sources still attached would call into a loop that is gone.
  while (!impl_->timers.empty()) g_source_destroy(*impl_->timers.begin());  // forget() erases it
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->wake) {
      g_source_destroy(impl_->wake);
      g_source_unref(impl_->wake);
      impl_->wake = nullptr;
    }
  }
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

void GlibMainLoop::run() { g_main_loop_run(impl_->loop); }

void GlibMainLoop::quit() { g_main_loop_quit(impl_->loop); }

void GlibMainLoop::post(Task task) { impl_->enqueue(std::move(task)); }

TimerHandle GlibMainLoop::postAfter(Duration delay, Task task) {
  const guint ms = roundUpMs(delay);
  return impl_->schedule([ms] { return g_timeout_source_new(ms); }, std::move(task), false);
}

TimerHandle GlibMainLoop::repeat(Duration interval, Duration tolerance, Task task) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(interval);
  // Whole-second timers that may drift by a second share GLib's per-second wake-up.
  const bool coarse = secs == interval && secs.count() > 0 && tolerance >= std::chrono::seconds(1);
  const guint count = coarse ? static_cast<guint>(secs.count()) : std::max<guint>(1, roundUpMs(interval));
  return impl_->schedule(
      [coarse, count] { return coarse ? g_timeout_source_new_seconds(count) : g_timeout_source_new(count); },
      std::move(task), true);
}

bool GlibMainLoop::isCurrent() const { return std::this_thread::get_id() == impl_->owner; }

}  // namespace quillet::platform
