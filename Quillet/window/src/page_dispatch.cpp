/*
 * Routes bridge messages from pages to the parts that act on them: events go through a chain of
 * type checks, while requests are answered through a reply. Recording events take a longer path,
 * where recordingReport decides whether a report counts and applyRecording stores it and updates
 * the pill, window subtitles and status. Both rely on recordingWindow_, the window that owns the
 * running capture, which pageGone clears when that window goes away.
 */
#include "quillet/window/page_dispatch.h"

#include "quillet/navigation_policy.h"

namespace quillet {

namespace {

std::string_view subtitleFor(const RecordingState& state) {
  if (!state.isRunning()) return "";
  return state.paused ? "Meeting paused" : "Capturing meeting";
}

}  // namespace

platform::Alert PageDispatch::alertFor(const BridgeMessage& event) {
  std::string title = event.read_string("title").value_or("");
  bool error = event.read_string("kind").value_or("info") == "error";
  platform::Alert alert;
  // An empty title counts as missing, so an untitled error reads "Something went wrong" and other
  // untitled kinds read "Quillet".
  alert.message = !title.empty() ? title : error ? "Something went wrong" : "Quillet";
  alert.informative = event.read_string("message").value_or("");
  alert.style = error ? platform::Alert::Style::warning : platform::Alert::Style::informational;
  alert.buttons = {{"OK", false}};
  alert.returnButton = 0;
  alert.escapeButton = 0;
  return alert;
}

platform::Alert PageDispatch::confirmationFor(const BridgeMessage& request) {
  std::string title = request.read_string("title").value_or("");
  std::string label = request.read_string("confirmLabel").value_or("Confirm");
  // Comparing with true makes an absent flag count as not dangerous.
  bool danger = request.read_bool("danger") == true;
  platform::Alert alert;
  alert.message = !title.empty() ? title : "Are you sure?";
  alert.informative = request.read_string("message").value_or("");
  alert.style = danger ? platform::Alert::Style::critical : platform::Alert::Style::informational;
  // The order matters: confirm() takes index 0 as consent, so Cancel must stay at index 1. The
  // empty check is needed because value_or only covers an absent label.
  alert.buttons = {{label.empty() ? "Confirm" : label, danger}, {"Cancel", false}};
  // Return cancels a dangerous confirmation; Escape always cancels.
  alert.returnButton = danger ? 1 : 0;
  alert.escapeButton = 1;
  return alert;
}

void PageDispatch::bridgeHostDidReceive(BridgeHost& host, const BridgeMessage& event) {
  // Null when there is no window list or the lookup finds no window, so the branches below must
  // cope without one.
  PageWindow* window = parts_.windows ? parts_.windows->windowFor(host) : nullptr;
  const std::string& type = event.type;
  if (type == "hello") {
    if (parts_.sendAppearance) parts_.sendAppearance(host);
  } else if (type == "ready") {
    if (window) window->reveal();
  } else if (type == "state") {
    if (!window) return;
    window->applyState(PageState::fromMessage(event));
    // A non-null window can only have come from parts_.windows, so the list needs no check of its
    // own here.
    parts_.windows->updateMenuItems();
  } else if (type == "commands") {
    if (!window) return;
    auto commands = PageCommand::list(event);
    window->applyCommands(commands);
    // The menu follows the active window; commands from another window are applied to that window
    // alone.
    if (parts_.windows->active() == window) parts_.windows->applyMenuCommands(commands);
  } else if (type == "window.drag") {
    if (window) window->dragWindow();
  } else if (type == "window.doubleClick") {
    if (window) window->titlebarDoubleClicked();
  } else if (type == "recording") {
    recordingReport(event, window);
  } else if (type == "notify") {
    PageNotification notification;
    notification.kind = event.read_string("kind").value_or("info");
    notification.title = event.read_string("title").value_or("Quillet");
    notification.body = event.read_string("body").value_or("");
    notification.route = Route::from_payload(event.read_object("route"));
    if (parts_.notifier) parts_.notifier->notify(notification);
  } else if (type == "badge") {
    if (parts_.status) parts_.status->pageBadgeCount(event.read_int("count"));
  } else if (type == "openExternal") {
    auto text = event.read_string("url");
    // A missing or unparsable address ends as nullopt and opens nothing.
    auto url = text ? Url::parse(*text) : std::nullopt;
    if (url && NavigationPolicy::is_allowed_open_external(*url) && parts_.openExternal) parts_.openExternal(*url);
  } else if (type == "alert") {
    if (parts_.alerts) parts_.alerts->show(alertFor(event), window ? window->alertParent() : nullptr, nullptr);
  } else if (parts_.capture) {
    // Receives the event types not matched above; without a capture part they are dropped.
    parts_.capture->handleEvent(event, host);
  }
}

void PageDispatch::recordingReport(const BridgeMessage& event, PageWindow* window) {
  bool has_primary = parts_.windows && parts_.windows->hasPrimary();
  // With a primary window present, a report from a host without a window cannot alter a running
  // capture.
  if (!window && has_primary && capturing()) return;
  RecordingState state = RecordingState::fromMessage(event);
  // While a capture runs, only the window that reported it (or any window, once that one is
  // gone) can end it: an idle report from another window says nothing about this meeting.
  if (capturing() && !state.isRunning() && recordingWindow_ && window != recordingWindow_) return;
  applyRecording(state, window);
}

void PageDispatch::applyRecording(const RecordingState& state, PageWindow* window) {
  recording_ = state;
  if (parts_.pill) parts_.pill->update(recording_);
  if (recording_.isRunning()) {
    // Ownership moves only on a running report, so a second window reporting a running capture
    // becomes the owner.
    recordingWindow_ = window;
    if (parts_.callEnds) parts_.callEnds->start();
  } else if (parts_.callEnds) {
    parts_.callEnds->stopAndReset();
  }
  if (parts_.windows) {
    // Visiting every window also clears the subtitle left on a previous owner.
    for (PageWindow* w : parts_.windows->all()) w->setSubtitle(w == window ? subtitleFor(recording_) : "");
  }
  if (parts_.status) parts_.status->captureStateChanged();
}

void PageDispatch::pageGone(PageWindow& window) {
  if (&window != recordingWindow_) return;
  // Drop the pointer before the window goes away. Passing nullptr below then leaves no window
  // matching as the source, so all subtitles are cleared.
  recordingWindow_ = nullptr;
  if (capturing()) applyRecording(RecordingState{}, nullptr);
}

void PageDispatch::bridgeHostHandle(BridgeHost& host, const BridgeMessage& request, BridgeReply reply) {
  PageWindow* window = parts_.windows ? parts_.windows->windowFor(host) : nullptr;
  if (request.type == "confirm") return confirm(request, window, std::move(reply));
  if (request.type == "contextMenu") {
    if (!parts_.showContextMenu) return reply.fail("unavailable");
    return parts_.showContextMenu(request, host, std::move(reply));
  }
  if (request.type == "help.bundle") {
    if (parts_.helpPresent && parts_.helpPresent() && parts_.helpBundle) return reply.send(parts_.helpBundle());
    return reply.fail("unavailable");
  }
  for (PageRequestService* service : parts_.requestServices) {
    // Services are asked in order until one returns true. The reply is not moved, because a later
    // service or the final failure may still need it.
    if (service && service->handleRequest(request, host, window, reply)) return;
  }
  reply.fail("unknown_type");
}

void PageDispatch::confirm(const BridgeMessage& request, PageWindow* window, BridgeReply reply) {
  if (!parts_.alerts) return reply.fail("unavailable");
  // The callback keeps its own copy of the reply, so it does not depend on this call's local.
  // Escape selects index 1 and therefore sends confirmed as false.
  parts_.alerts->show(confirmationFor(request), window ? window->alertParent() : nullptr,
                      [reply](size_t button) { reply.send({{"confirmed", button == 0}}); });
}

}  // namespace quillet
