/*
 * Each function builds a concrete GTK class and returns it as its interface type.
 */
#include "desktop_views.h"

#include "animation/summon_desktop.h"
#include "capture/recording_pill_view.h"

namespace quillet::gtk {

std::unique_ptr<RecordingPillView> makeRecordingPillWindow() { return std::make_unique<RecordingPillWindow>(); }

std::unique_ptr<SummonHost> makeSummonHost(const platform::Clock& clock) {
  return std::make_unique<GtkSummonHost>(clock);
}

std::shared_ptr<SummonWindow> makeSummonWindow(void* gtkWindow) {
  // Null is turned away before the cast; any other pointer must really be a GtkWindow.
  if (!gtkWindow) return nullptr;
  return std::make_shared<GtkSummonWindow>(GTK_WINDOW(gtkWindow));
}

}  // namespace quillet::gtk
