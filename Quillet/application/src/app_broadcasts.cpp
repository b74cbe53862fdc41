// What the application tells every page on its own (becoming active, waking, the desktop's
// appearance), the model download bars it feeds, full screen, the system audio refusal, and an
// address that no application opened.
#include "quillet/application/app_controller.h"

namespace quillet {

// Without desktop settings both values are false. "reduceMotion" is the reverse of the desktop's
// setting: animations switched off give true.
Object appearancePayload(const platform::DesktopSettings* desktop) {
  return Object{{"reduceMotion", desktop ? !desktop->animationsEnabled() : false},
                {"increaseContrast", desktop ? desktop->increasedContrast() : false}};
}

void AppController::didBecomeActive() { broadcast("activated", Object{}); }

// Sends the same event as becoming active, so a page handles both in one place.
void AppController::didWake() { broadcast("activated", Object{}); }

void AppController::appearanceChanged() { broadcast("appearance", appearancePayload(s_.desktop)); }

void AppController::sendAppearance(BridgeHost& host) { host.send("appearance", appearancePayload(s_.desktop)); }

void AppController::showModelDownloadProgress(std::optional<double> fraction) {
  if (primary_) primary_->content().modelBar().show(fraction);
  for (const auto& w : extra_) w->content().modelBar().show(fraction);
}

// Does nothing for a hidden window, the same condition under which actionAvailable disables the
// menu item.
void AppController::toggleFullScreen() {
  auto* active = activeWindow();
  if (!active || !active->window().isVisible()) return;
  active->window().setFullScreen(!active->window().isFullScreen());
}

// Full stops and spaces at the end of the reason are cut because the text adds its own: "Not
// supported. " becomes "Not supported. Choose a default...". A reason made up of nothing else
// counts as empty and gets the general wording.
platform::Alert cannotOpenAlert(const std::string& uri, std::string reason) {
  while (!reason.empty() && (reason.back() == '.' || reason.back() == ' ')) reason.pop_back();
  platform::Alert alert;
  alert.style = platform::Alert::Style::warning;
  alert.message = "Quillet couldn't open the address";
  alert.informative = uri + "\n\n" + (reason.empty() ? std::string("No application opened it") : reason) +
                      ". Choose a default web browser and mail program in the desktop's settings, then try again.";
  alert.buttons = {{"OK", false}};
  return alert;
}

// The alert belongs to the primary window only while that is visible. Otherwise it has no parent,
// and the application is activated before it is shown.
void AppController::showCannotOpen(const std::string& uri, const std::string& reason) {
  void* parent = nullptr;
  if (primary_ && primary_->window().isVisible()) parent = primary_->window().nativeHandle();
  if (!parent && s_.activate) s_.activate();
  s_.alerts.show(cannotOpenAlert(uri, reason), parent, nullptr);
}

// Finds its parent as showCannotOpen does, so a capture refused while the primary window is hidden
// is still reported.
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
