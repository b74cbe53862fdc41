#include "quillet/platform/glib_main_loop.h"

#include <glib.h>

#include <algorithm>
#include <thread>

namespace quillet::platform {
namespace {

struct SourceData {
  std::shared_ptr<std::atomic<bool>> cancelled;  // null for plain posts
  Task task;
  bool repeats = false;
};

gboolean runSource(gpointer p) {
  auto* d = static_cast<SourceData*>(p);
  if (d->cancelled && d->cancelled->load(std::memory_order_acquire)) return G_SOURCE_REMOVE;
  d->task();
  return d->repeats ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void freeSource(gpointer p) { delete static_cast<SourceData*>(p); }

guint roundUpMs(Duration d) {
  if (d <= Duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms > G_MAXUINT ? G_MAXUINT : static_cast<guint>(ms);
}

}  // namespace

struct GlibMainLoop::Impl {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread::id owner;

  void attach(GSource* source, SourceData* data) {
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, runSource, data, freeSource);
    g_source_attach(source, context);
    g_source_unref(source);
  }
};

GlibMainLoop::GlibMainLoop() : impl_(std::make_unique<Impl>()) {
  impl_->context = g_main_context_ref_thread_default();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  impl_->owner = std::this_thread::get_id();
}

GlibMainLoop::~GlibMainLoop() {
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

void GlibMainLoop::run() { g_main_loop_run(impl_->loop); }

void GlibMainLoop::quit() { g_main_loop_quit(impl_->loop); }

void GlibMainLoop::post(Task task) {
  // Idle sources of one priority dispatch in the order they were attached: tasks stay FIFO.
  impl_->attach(g_idle_source_new(), new SourceData{nullptr, std::move(task), false});
}

TimerHandle GlibMainLoop::postAfter(Duration delay, Task task) {
  TimerHandle handle = TimerHandle::make();
  impl_->attach(g_timeout_source_new(roundUpMs(delay)), new SourceData{handle.flag(), std::move(task), false});
  return handle;
}

TimerHandle GlibMainLoop::repeat(Duration interval, Duration tolerance, Task task) {
  TimerHandle handle = TimerHandle::make();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(interval);
  // Whole-second timers that may drift by a second share GLib's per-second wake-up.
  GSource* source = (secs == interval && secs.count() > 0 && tolerance >= std::chrono::seconds(1))
                        ? g_timeout_source_new_seconds(static_cast<guint>(secs.count()))
                        : g_timeout_source_new(std::max<guint>(1, roundUpMs(interval)));
  impl_->attach(source, new SourceData{handle.flag(), std::move(task), true});
  return handle;
}

bool GlibMainLoop::isCurrent() const { return std::this_thread::get_id() == impl_->owner; }

}  // namespace quillet::platform
