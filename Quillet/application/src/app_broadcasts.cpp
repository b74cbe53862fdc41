// What the application tells every page on its own (becoming active, waking, the desktop's
// appearance), the model download bars it feeds, full screen, and the system audio refusal.
#include "quillet/application/app_controller.h"

namespace quillet {

Object appearancePayload(const platform::DesktopSettings* desktop) {
  return Object{{"reduceMotion", desktop ? !desktop->animationsEnabled() : false},
                {"increaseContrast", desktop ? desktop->increasedContrast() : false}};
}

void AppController::didBecomeActive() { broadcast("activated", Object{}); }

void AppController::didWake() { broadcast("activated", Object{}); }

void AppController::appearanceChanged() { broadcast("appearance", appearancePayload(s_.desktop)); }

void AppController::sendAppearance(BridgeHost& host) { host.send("appearance", appearancePayload(s_.desktop)); }

void AppController::showModelDownloadProgress(std::optional<double> fraction) {
  if (primary_) primary_->content().modelBar().show(fraction);
  for (const auto& w : extra_) w->content().modelBar().show(fraction);
}

void AppController::toggleFullScreen() {
  auto* active = activeWindow();
  if (!active || !active->window().isVisible()) return;
  active->window().setFullScreen(!active->window().isFullScreen());
}

void AppController::showSystemAudioDenied() {
  platform::Alert alert;
  alert.message = "Quillet can't hear the other participants";
  alert.informative =
      "The sound server refused access to system audio, so only your microphone is heard. Check that "
      "PulseAudio or PipeWire is running and lets Quillet record, then capture the meeting again.";
  alert.buttons = {{"OK", false}};
  void* parent = nullptr;
  if (primary_ && primary_->window().isVisible()) parent = primary_->window().nativeHandle();
  if (!parent && s_.activate) s_.activate();
  s_.alerts.show(alert, parent, nullptr);
}

}  // namespace quillet
