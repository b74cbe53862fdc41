#include "quillet/window/page_dispatch.h"

#include "quillet/navigation_policy.h"

namespace quillet {

namespace {

std::string_view subtitle_for(const RecordingState& state) {
  if (!state.is_running()) return "";
  return state.paused ? "Meeting paused" : "Capturing meeting";
}

}  // namespace

platform::Alert PageDispatch::alert_for(const BridgeMessage& event) {
  std::string title = event.read_string("title").value_or("");
  bool error = event.read_string("kind").value_or("info") == "error";
  platform::Alert alert;
  alert.message = !title.empty() ? title : error ? "Something went wrong" : "Quillet";
  alert.informative = event.read_string("message").value_or("");
  alert.style = error ? platform::Alert::Style::warning : platform::Alert::Style::informational;
  alert.buttons = {{"OK", false}};
  alert.returnButton = 0;
  alert.escapeButton = 0;
  return alert;
}

platform::Alert PageDispatch::confirmation_for(const BridgeMessage& request) {
  std::string title = request.read_string("title").value_or("");
  std::string label = request.read_string("confirmLabel").value_or("Confirm");
  bool danger = request.read_bool("danger") == true;
  platform::Alert alert;
  alert.message = !title.empty() ? title : "Are you sure?";
  alert.informative = request.read_string("message").value_or("");
  alert.style = danger ? platform::Alert::Style::critical : platform::Alert::Style::informational;
  alert.buttons = {{label.empty() ? "Confirm" : label, danger}, {"Cancel", false}};
  // Return cancels a dangerous confirmation; Escape always cancels.
  alert.returnButton = danger ? 1 : 0;
  alert.escapeButton = 1;
  return alert;
}

void PageDispatch::bridge_host_did_receive(BridgeHost& host, const BridgeMessage& event) {
  PageWindow* window = parts_.windows ? parts_.windows->window_for(host) : nullptr;
  const std::string& type = event.type;
  if (type == "hello") {
    if (parts_.send_appearance) parts_.send_appearance(host);
  } else if (type == "ready") {
    if (window) window->reveal();
  } else if (type == "state") {
    if (!window) return;
    window->apply_state(PageState::from_message(event));
    parts_.windows->update_menu_items();
  } else if (type == "commands") {
    if (!window) return;
    auto commands = PageCommand::list(event);
    window->apply_commands(commands);
    if (parts_.windows->active() == window) parts_.windows->apply_menu_commands(commands);
  } else if (type == "window.drag") {
    if (window) window->drag_window();
  } else if (type == "window.doubleClick") {
    if (window) window->titlebar_double_clicked();
  } else if (type == "recording") {
    recording_report(event, window);
  } else if (type == "notify") {
    PageNotification notification;
    notification.kind = event.read_string("kind").value_or("info");
    notification.title = event.read_string("title").value_or("Quillet");
    notification.body = event.read_string("body").value_or("");
    notification.route = Route::from_payload(event.read_object("route"));
    if (parts_.notifier) parts_.notifier->notify(notification);
  } else if (type == "badge") {
    if (parts_.status) parts_.status->page_badge_count(event.read_int("count"));
  } else if (type == "openExternal") {
    auto text = event.read_string("url");
    auto url = text ? Url::parse(*text) : std::nullopt;
    if (url && NavigationPolicy::is_allowed_open_external(*url) && parts_.open_external) parts_.open_external(*url);
  } else if (type == "alert") {
    if (parts_.alerts) parts_.alerts->show(alert_for(event), window ? window->alert_parent() : nullptr, nullptr);
  } else if (parts_.capture) {
    parts_.capture->handle_event(event, host);
  }
}

void PageDispatch::recording_report(const BridgeMessage& event, PageWindow* window) {
  bool has_primary = parts_.windows && parts_.windows->has_primary();
  if (!window && has_primary && capturing()) return;
  RecordingState state = RecordingState::from_message(event);
  // While a capture runs, only the window that reported it (or any window, once that one is
  // gone) can end it: an idle report from another window says nothing about this meeting.
  if (capturing() && !state.is_running() && recording_window_ && window != recording_window_) return;
  apply_recording(state, window);
}

void PageDispatch::apply_recording(const RecordingState& state, PageWindow* window) {
  recording_ = state;
  if (parts_.pill) parts_.pill->update(recording_);
  if (recording_.is_running()) {
    recording_window_ = window;
    if (parts_.call_ends) parts_.call_ends->start();
  } else if (parts_.call_ends) {
    parts_.call_ends->stop_and_reset();
  }
  if (parts_.windows) {
    for (PageWindow* w : parts_.windows->all()) w->set_subtitle(w == window ? subtitle_for(recording_) : "");
  }
  if (parts_.status) parts_.status->capture_state_changed();
}

void PageDispatch::window_closed(PageWindow& window) {
  if (&window != recording_window_) return;
  recording_window_ = nullptr;
  if (capturing()) apply_recording(RecordingState{}, nullptr);
}

void PageDispatch::bridge_host_handle(BridgeHost& host, const BridgeMessage& request, BridgeReply reply) {
  PageWindow* window = parts_.windows ? parts_.windows->window_for(host) : nullptr;
  if (request.type == "confirm") return confirm(request, window, std::move(reply));
  if (request.type == "contextMenu") {
    if (!parts_.show_context_menu) return reply.fail("unavailable");
    return parts_.show_context_menu(request, host, std::move(reply));
  }
  if (request.type == "help.bundle") {
    if (parts_.help_present && parts_.help_present() && parts_.help_bundle) return reply.send(parts_.help_bundle());
    return reply.fail("unavailable");
  }
  for (PageRequestService* service : parts_.request_services) {
    if (service && service->handle_request(request, host, window, reply)) return;
  }
  reply.fail("unknown_type");
}

void PageDispatch::confirm(const BridgeMessage& request, PageWindow* window, BridgeReply reply) {
  if (!parts_.alerts) return reply.fail("unavailable");
  parts_.alerts->show(confirmation_for(request), window ? window->alert_parent() : nullptr,
                      [reply](size_t button) { reply.send({{"confirmed", button == 0}}); });
}

}  // namespace quillet
