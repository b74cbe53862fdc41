// The offers made once the primary page first shows: removing the standalone audio helper,
// then turning on notifications. Each is made at most once per installation (a preference
// remembers it) and at most once per launch, only while the primary window is visible.
#include "quillet/application/app_controller.h"

namespace quillet {

void AppController::handle_first_reveal() {
  if (revealed_once_) return;
  revealed_once_ = true;
  const auto& d = s_.prefs.d();
  const OfferParts& o = s_.offers;
  if (primary_ && primary_->content().bridge().connected() && o.helper_installed && o.offer_helper_removal &&
      o.helper_installed() && !d.boolValue(pref::offeredHelperRemoval).value_or(false)) {
    helper_offer_pending_ = true;
  }
  if (o.notification_permission && d.boolValue(pref::notifications).value_or(true) &&
      !d.boolValue(pref::offeredNotifications).value_or(false)) {
    std::weak_ptr<AppController*> weak = self_;
    o.notification_permission([weak](NotificationPermission permission) {
      auto self = weak.lock();
      if (!self || !*self || permission == NotificationPermission::authorized) return;
      (*self)->notification_offer_pending_ = true;
      (*self)->schedule_offers(kOffersAfterReveal);
    });
  }
  schedule_offers(kOffersAfterReveal);
}

void AppController::schedule_offers(platform::Duration delay) {
  if (!helper_offer_pending_ && !notification_offer_pending_) return;
  std::weak_ptr<AppController*> weak = self_;
  offer_timer_.cancel();
  offer_timer_ = s_.main.postAfter(delay, [weak] {
    if (auto self = weak.lock(); self && *self) (*self)->run_pending_offer();
  });
}

void AppController::run_pending_offer() {
  // A hidden window keeps its offers for the next time it is summoned.
  if (!primary_ || !primary_->window().isVisible() || terminating_) return;
  void* window = primary_->window().nativeHandle();
  if (helper_offer_pending_) {
    helper_offer_pending_ = false;
    s_.offers.offer_helper_removal(window);
    schedule_offers(kOffersBetween);
  } else if (notification_offer_pending_) {
    notification_offer_pending_ = false;
    offer_notifications(window);
  }
}

void AppController::offer_notifications(void* window) {
  std::weak_ptr<AppController*> weak = self_;
  s_.offers.notification_permission([weak, window](NotificationPermission permission) {
    auto self = weak.lock();
    if (!self || !*self || permission == NotificationPermission::authorized) return;
    AppController& app = **self;
    const bool denied = permission == NotificationPermission::denied;
    platform::Alert alert;
    alert.message = "Turn on notifications?";
    alert.informative =
        "Quillet lets you know when a Zoom, Teams or Google Meet call starts, so one click captures it, and when "
        "a meeting's summary is ready.";
    if (denied) alert.informative += "\n\nThey are turned off for Quillet: turn them on in the desktop's settings.";
    alert.buttons = {{denied ? "Open Desktop Settings" : "Turn On", false}, {"Not Now", false}};
    void* parent = app.primary_ && app.primary_->window().isVisible() ? window : nullptr;
    if (!parent && app.s_.activate) app.s_.activate();
    app.s_.alerts.show(alert, parent, [weak, denied](size_t button) {
      auto self = weak.lock();
      if (!self || !*self) return;
      AppController& app = **self;
      (void)app.s_.prefs.d().set(pref::offeredNotifications, true);
      if (button != 0) return;
      const auto& act = denied ? app.s_.offers.open_notification_settings : app.s_.offers.request_notifications;
      if (act) act();
    });
  });
}

}  // namespace quillet
