// What the application tells every page on its own (becoming active, waking, the desktop's
// appearance), the model download bars it feeds, full screen, and the system audio refusal.
#include "quillet/application/app_controller.h"

namespace quillet {

Object appearance_payload(const platform::DesktopSettings* desktop) {
  return Object{{"reduceMotion", desktop ? !desktop->animationsEnabled() : false},
                {"increaseContrast", desktop ? desktop->increasedContrast() : false}};
}

void AppController::did_become_active() { broadcast("activated", Object{}); }

void AppController::did_wake() { broadcast("activated", Object{}); }

void AppController::appearance_changed() { broadcast("appearance", appearance_payload(s_.desktop)); }

void AppController::send_appearance(BridgeHost& host) { host.send("appearance", appearance_payload(s_.desktop)); }

void AppController::show_model_download_progress(std::optional<double> fraction) {
  if (primary_) primary_->content().model_bar().show(fraction);
  for (const auto& w : extra_) w->content().model_bar().show(fraction);
}

void AppController::toggle_full_screen() {
  auto* active = active_window();
  if (!active || !active->window().isVisible()) return;
  active->window().setFullScreen(!active->window().isFullScreen());
}

void AppController::show_system_audio_denied() {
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
