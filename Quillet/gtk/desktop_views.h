// The GTK views of the application's desktop services, made without the caller including
// any GTK header: the recording pill's window, the summon animation's desktop and its view
// of a toolkit window.
#pragma once

#include <memory>

#include "quillet/animation/summon_animator.h"
#include "quillet/capture/recording_pill.h"
#include "quillet/platform/clock.h"

namespace quillet::gtk {

// Need GTK initialised on the calling (main) thread.
std::unique_ptr<RecordingPillView> makeRecordingPillWindow();
// `clock` is the main loop's clock, which the animation's times are read from.
std::unique_ptr<SummonHost> makeSummonHost(const platform::Clock& clock);
// The animator's view of a toolkit window (a GtkWindow*); none for null.
std::shared_ptr<SummonWindow> makeSummonWindow(void* gtkWindow);

}  // namespace quillet::gtk
