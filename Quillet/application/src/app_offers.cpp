// The offers made once the primary page first shows: removing the standalone audio helper,
// then turning on notifications. Each is made at most once per installation (a preference
// remembers it) and at most once per launch, only while the primary window is visible.
#include "quillet/application/app_controller.h"

namespace quillet {

// Decides which offers are due and starts the timer; runPendingOffer() makes them. The flag is set
// first, so later reveals return at once and an offer is weighed once per controller.
void AppController::handleFirstReveal() {
  if (revealedOnce_) return;
  revealedOnce_ = true;
  const auto& d = s_.prefs.d();
  const OfferParts& o = s_.offers;
  // A missing "offered" preference counts as not yet offered, and below a missing notifications
  // preference counts as on, so a new installation gets both offers.
  if (primary_ && primary_->content().bridge().connected() && o.helperInstalled && o.offerHelperRemoval &&
      o.helperInstalled() && !d.boolValue(pref::offeredHelperRemoval).value_or(false)) {
    helperOfferPending_ = true;
  }
  if (o.notificationPermission && d.boolValue(pref::notifications).value_or(true) &&
      !d.boolValue(pref::offeredNotifications).value_or(false)) {
    std::weak_ptr<AppController*> weak = self_;
    // The answer may come late, even after the controller is gone, hence the weak pointer and the
    // second check on what it points to. It schedules again by itself, because the call at the end
    // may have found nothing pending.
    o.notificationPermission([weak](NotificationPermission permission) {
      auto self = weak.lock();
      if (!self || !*self || permission == NotificationPermission::authorized) return;
      (*self)->notificationOfferPending_ = true;
      (*self)->scheduleOffers(kOffersAfterReveal);
    });
  }
  scheduleOffers(kOffersAfterReveal);
}

// One timer serves both offers. A new call replaces the running one, so a permission answer that
// arrives during the helper's wait starts that wait afresh rather than adding a second timer.
void AppController::scheduleOffers(platform::Duration delay) {
  if (!helperOfferPending_ && !notificationOfferPending_) return;
  std::weak_ptr<AppController*> weak = self_;
  offerTimer_.cancel();
  offerTimer_ = s_.main.postAfter(delay, [weak] {
    if (auto self = weak.lock(); self && *self) (*self)->runPendingOffer();
  });
}

void AppController::runPendingOffer() {
  // A hidden window keeps its offers for the next time it is summoned.
  if (!primary_ || !primary_->window().isVisible() || terminating_) return;
  void* window = primary_->window().nativeHandle();
  // Each flag is cleared before its offer is made, so it can't be made twice. The helper goes
  // first; the call after it does nothing unless the notification offer is pending too.
  if (helperOfferPending_) {
    helperOfferPending_ = false;
    s_.offers.offerHelperRemoval(window);
    scheduleOffers(kOffersBetween);
  } else if (notificationOfferPending_) {
    notificationOfferPending_ = false;
    offerNotifications(window);
  }
}

void AppController::offerNotifications(void* window) {
  std::weak_ptr<AppController*> weak = self_;
  // Asked again because the permission may have changed since the reveal; if it has been granted,
  // no alert appears.
  s_.offers.notificationPermission([weak, window](NotificationPermission permission) {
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
    // The window may have been hidden while the permission was looked up. The alert then stands
    // alone, and the application is activated to bring it forward.
    void* parent = app.primary_ && app.primary_->window().isVisible() ? window : nullptr;
    if (!parent && app.s_.activate) app.s_.activate();
    // The preference is written on an answer, whichever button it was, and not when the alert
    // appears. An alert left unanswered therefore doesn't count as offered.
    app.s_.alerts.show(alert, parent, [weak, denied](size_t button) {
      auto self = weak.lock();
      if (!self || !*self) return;
      AppController& app = **self;
      (void)app.s_.prefs.d().set(pref::offeredNotifications, true);
      if (button != 0) return;
      // `denied` is the state the alert's text was built from, so the action matches the button's
      // label.
      const auto& act = denied ? app.s_.offers.openNotificationSettings : app.s_.offers.requestNotifications;
      if (act) act();
    });
  });
}

}  // namespace quillet
