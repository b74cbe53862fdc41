// WebView on a WebKitWebView: page messages from our web-process extension, script calls
// into the page, navigation and load events, the context-menu filter.
#include "webkit_web_view.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "web_message_names.h"

namespace quillet::platform {

namespace {

// Separators are tested first because they carry no action to map. Video and audio variants share
// one media kind, and an item without a case here, such as a custom one, becomes other, so
// contextMenu still has one kind for each item.
ContextMenuItemKind kindOf(WebKitContextMenuItem* item) {
  if (webkit_context_menu_item_is_separator(item)) return ContextMenuItemKind::separator;
  switch (webkit_context_menu_item_get_stock_action(item)) {
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD: return ContextMenuItemKind::reload;
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK: return ContextMenuItemKind::goBack;
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD: return ContextMenuItemKind::goForward;
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW: return ContextMenuItemKind::openLinkInNewWindow;
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK: return ContextMenuItemKind::downloadLinkedFile;
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW: return ContextMenuItemKind::openImageInNewWindow;
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK: return ContextMenuItemKind::downloadImage;
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW: return ContextMenuItemKind::openFrameInNewWindow;
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
    case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW: return ContextMenuItemKind::openMediaInNewWindow;
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK: return ContextMenuItemKind::downloadMedia;
    case WEBKIT_CONTEXT_MENU_ACTION_TOGGLE_MEDIA_CONTROLS: return ContextMenuItemKind::showHideMediaControls;
    case WEBKIT_CONTEXT_MENU_ACTION_ENTER_VIDEO_FULLSCREEN: return ContextMenuItemKind::toggleFullScreen;
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT: return ContextMenuItemKind::inspectElement;
    default: return ContextMenuItemKind::other;
  }
}

// Answers one user message once; an answer dropped unsent resolves the page's promise with null.
struct PendingAnswer {
  // Our own reference, cleared by the first reply. A null here means answered, which makes later
  // send and refuse calls do nothing and keeps the destructor silent.
  WebKitUserMessage* message;
  explicit PendingAnswer(WebKitUserMessage* m) : message(WEBKIT_USER_MESSAGE(g_object_ref(m))) {}
  ~PendingAnswer() {
    if (message) send(std::nullopt);
  }
  // The body is a maybe-string: with a value it carries the JSON text, with nullopt it is an empty
  // maybe that stands for null. The new message takes over the floating variant, so nothing is
  // freed here.
  void send(const std::optional<std::string>& json) {
    if (!message) return;
    GVariant* body = g_variant_new_maybe(G_VARIANT_TYPE_STRING, json ? g_variant_new_string(json->c_str()) : nullptr);
    webkit_user_message_send_reply(message, webkit_user_message_new(kReplyMessageName, body));
    g_clear_object(&message);
  }
  // Follows the same one-reply rule as send, but under another message name and with a plain
  // string, so the receiving side can tell a refusal from an answer.
  void refuse(const std::string& error) {
    if (!message) return;
    webkit_user_message_send_reply(message,
                                   webkit_user_message_new(kRefusalMessageName, g_variant_new_string(error.c_str())));
    g_clear_object(&message);
  }
};

// A missing header, and a request or response with no header block, both read as empty, so callers
// cannot tell an absent header from an empty one.
std::string headerValue(SoupMessageHeaders* headers, const char* name) {
  const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
  return value ? value : "";
}

}  // namespace

// The static callbacks get the WebKitView as their data pointer and work on its private members.
// For those that return a gboolean, TRUE ends the emission and FALSE leaves the signal to WebKit's
// default handling.
struct WebKitView::Signals {
  // Takes two messages from the web process: an activation notice, which only updates actedIn_ and
  // gets no reply, and a page post, which is always answered through PendingAnswer. Any other name
  // is left unhandled.
  static gboolean userMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    if (g_strcmp0(webkit_user_message_get_name(message), kActivationMessageName) == 0) {
      GVariant* parameters = webkit_user_message_get_parameters(message);
      // The type is checked before unpacking because g_variant_get requires a format that matches
      // the value. A notice of another shape is swallowed and leaves actedIn_ as it was.
      if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE(kActivationType))) {
        gboolean isMainFrame = FALSE;
        const char* origin = nullptr;
        g_variant_get(parameters, kActivationType, &isMainFrame, &origin);
        self->actedIn_ = FrameOrigin{static_cast<bool>(isMainFrame), origin};
        g_free(const_cast<char*>(origin));
      }
      return TRUE;
    }
    if (g_strcmp0(webkit_user_message_get_name(message), kPostMessageName) != 0) return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    // Made before the checks on purpose: each early return below drops the last holder, and its
    // destructor then answers null, so the page's promise does not hang.
    auto pending = std::make_shared<PendingAnswer>(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(kPostType))) return TRUE;
    const char* handler = nullptr;
    const char* origin = nullptr;
    gboolean isMainFrame = FALSE, isText = FALSE, tooLarge = FALSE;
    GVariant* body = nullptr;
    g_variant_get(parameters, kPostFormat, &handler, &isMainFrame, &origin, &isText, &tooLarge, &body);
    PageMessage page;
    page.handler = handler;
    page.isMainFrame = isMainFrame;
    page.origin = origin;
    page.bodyIsText = isText;
    page.tooLarge = tooLarge;
    gsize size = 0;
    // The bytes belong to the body variant, so they must be copied into the page message before
    // the variant is released.
    const void* bytes = g_variant_get_fixed_array(body, &size, 1);
    // A handler that was not declared to the constructor has no cap and counts as too large. The
    // cap itself is allowed: with a cap of 1024, 1024 bytes pass and 1025 do not. A message that
    // is too large still reaches its receiver, with the flag set and the body left empty.
    auto cap = self->caps_.find(page.handler);
    if (cap == self->caps_.end() || size > cap->second) page.tooLarge = true;
    if (!page.tooLarge && bytes) page.body.assign(static_cast<const char*>(bytes), size);
    g_variant_unref(body);
    g_free(const_cast<char*>(handler));
    g_free(const_cast<char*>(origin));
    auto receiver = self->receivers_.find(page.handler);
    if (receiver == self->receivers_.end() || !receiver->second) return TRUE;  // answered null
    PageMessageReceiver call = receiver->second;  // may replace itself while running
    // Both functions share one PendingAnswer, so whichever is called first decides the reply. The
    // receiver may keep them and answer later; when the last copy goes unused, the page gets null.
    call(std::move(page), PageAnswer([pending](std::optional<std::string> json) { pending->send(json); },
                                     [pending](std::string error) { pending->refuse(error); }));
    return TRUE;
  }

  // Both branches only describe the request and ask the owner, who must answer before returning;
  // the switch at the end carries the answer out. With no owner callback set, FALSE lets WebKit
  // decide.
  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    NavigationAnswer answer = NavigationAnswer::allow;
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      if (!self->events_.decideResponse) return FALSE;
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIResponse* r = webkit_response_policy_decision_get_response(response);
      NavigationResponse info;
      info.url = webkit_uri_response_get_uri(r);
      const char* mime = webkit_uri_response_get_mime_type(r);
      info.mimeType = mime ? mime : "";
      // The field is filled only for a header with text, so an owner can test whether it is set at
      // all.
      std::string disposition = headerValue(webkit_uri_response_get_http_headers(r), "Content-Disposition");
      if (!disposition.empty()) info.contentDisposition = disposition;
      info.canShowMimeType = webkit_response_policy_decision_is_mime_type_supported(response);
      info.isMainFrame = webkit_response_policy_decision_is_main_frame_main_resource(response);
      WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
      // A request without HTTP headers leaves both fields below empty.
      SoupMessageHeaders* sent = request ? webkit_uri_request_get_http_headers(request) : nullptr;
      info.fetchSite = headerValue(sent, "Sec-Fetch-Site");
      info.referrer = headerValue(sent, "Referer");
      answer = self->events_.decideResponse(info);
    } else {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      NavigationAction info;
      const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
      info.url = uri ? uri : "";
      // New-window requests arrive with the same decision class as ordinary navigations; only the
      // type tells them apart.
      info.isNewWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
      // Whatever the main frame's page is asked next belongs to this navigation or a later one.
      self->keepMainFrame_ = false;
      if (!self->events_.decideNavigation) return FALSE;
      info.isMainFrame = true;  // WebKitGTK names no frame here (see NavigationAction)
      info.isUserGesture = webkit_navigation_action_is_user_gesture(action);
      info.referrer = headerValue(request ? webkit_uri_request_get_http_headers(request) : nullptr, "Referer");
      answer = self->events_.decideNavigation(info);
    }
    switch (answer) {
      case NavigationAnswer::allowInSubframes:
        // The engine only says which frame navigates once the frame's page is asked whether it
        // may go, which the web process makes a trusted main frame's page do (the engine asks
        // a subframe's page nothing of the main frame). Until the next navigation is decided,
        // that question is answered "stay": the page keeps running, its requests untouched,
        // and a subframe loads the document.
        self->keepMainFrame_ = true;
        webkit_policy_decision_use(decision);
        break;
      case NavigationAnswer::allow: webkit_policy_decision_use(decision); break;
      case NavigationAnswer::cancel: webkit_policy_decision_ignore(decision); break;
      case NavigationAnswer::download: webkit_policy_decision_download(decision); break;
    }
    return TRUE;
  }

  // Tracks one load through committed_ and failed_. A load refused by the server before any
  // document arrives runs as started, loadFailed with true as its second argument, then finished,
  // which is swallowed here so the owner hears of one outcome only.
  static void loadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        self->committed_ = false;
        if (self->events_.loadStarted) self->events_.loadStarted();
        break;
      case WEBKIT_LOAD_COMMITTED: {
        self->committed_ = true;
        self->keepMainFrame_ = false;
        self->actedIn_.reset();  // the user has not acted in the new document yet
        const char* uri = webkit_web_view_get_uri(view);
        if (self->events_.loadCommitted) self->events_.loadCommitted(uri ? uri : "");
        break;
      }
      case WEBKIT_LOAD_FINISHED:
        if (self->failed_) {
          self->failed_ = false;  // the failure was reported already
        } else if (self->events_.loadFinished) {
          self->events_.loadFinished();
        }
        break;
      default: break;
    }
  }

  // The flag is set before the owner is looked for, so the finished event that follows is
  // swallowed even when nobody listens. FALSE lets WebKit show its own error page; TRUE suppresses
  // it.
  static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    self->failed_ = true;
    if (!self->events_.loadFailed) return FALSE;
    LoadFailure failure;
    failure.domain = g_quark_to_string(error->domain);
    failure.code = error->code;
    failure.message = error->message;
    failure.failingUrl = uri ? uri : "";
    // Two errors count as cancelled: a network load that was stopped, and a load cut short by a
    // policy decision, as when a navigation becomes a download.
    failure.cancelled = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
    // The second argument is true when the load failed before its document was committed, so the
    // previous page is still the current one.
    self->events_.loadFailed(failure, !self->committed_);
    return TRUE;
  }

  // Every termination reason is reported alike. A keepMainFrame_ left over from the old process
  // would make scriptDialog answer "stay" to a leave question of the new page.
  static void processEnded(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    self->keepMainFrame_ = false;  // the page of a new web process starts afresh
    if (self->events_.webProcessEnded) self->events_.webProcessEnded();
  }

  // Items and kinds are parallel lists, index for index, so the owner's answer can be matched back
  // to the menu. They are gathered first because removing items while walking the menu's own list
  // would break the walk.
  static gboolean contextMenu(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    if (!self->events_.filterContextMenu) return FALSE;
    std::vector<WebKitContextMenuItem*> items;
    std::vector<ContextMenuItemKind> kinds;
    for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
      items.push_back(WEBKIT_CONTEXT_MENU_ITEM(l->data));
      kinds.push_back(kindOf(items.back()));
    }
    std::vector<bool> keep = self->events_.filterContextMenu(kinds);
    for (size_t i = 0; i < items.size(); ++i) {
      // An answer shorter than the menu removes the rest: for four items and an answer of true,
      // false, only the first item stays.
      if (i >= keep.size() || !keep[i]) webkit_context_menu_remove(menu, items[i]);
    }
    return FALSE;  // show what is left (an empty menu shows nothing)
  }

  // Only records the press for lastButtonPress, in both widget and screen coordinates; FALSE
  // passes it on so the page still gets the click.
  static gboolean buttonPress(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    self->lastPress_ = ButtonPress{static_cast<int>(event->button), event->x, event->y, event->x_root,
                                   event->y_root, event->time};
    return FALSE;
  }

  // The event carries no text; a listener reads the new value through title().
  static void titleChanged(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    if (self->events_.titleChanged) self->events_.titleChanged();
  }
};

// The handler list fixes which names may deliver a body and how large it may be; for a name listed
// twice the last cap holds. alive_ is the token that asynchronous callbacks check before they
// touch this object.
WebKitView::WebKitView(WebKitWebView* view, const std::vector<MessageHandlerSpec>& handlers)
    : view_(view), alive_(std::make_shared<bool>(true)) {
  // Takes over the floating reference, so the widget outlives its removal from a container. The
  // destructor gives this reference back.
  g_object_ref_sink(view_);
  for (const auto& h : handlers) caps_[h.name] = h.maxBodyBytes;
  g_signal_connect(view_, "user-message-received", G_CALLBACK(Signals::userMessage), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(Signals::decidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(Signals::loadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(Signals::loadFailed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(Signals::processEnded), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(Signals::contextMenu), this);
  g_signal_connect(view_, "button-press-event", G_CALLBACK(Signals::buttonPress), this);
  g_signal_connect(view_, "notify::title", G_CALLBACK(Signals::titleChanged), this);
  gtk_widget_add_events(GTK_WIDGET(view_), GDK_BUTTON_PRESS_MASK);
  connectRequests();
}

// The order matters. alive_ turns false first, so callbacks that run during the teardown already
// see the view as gone. Open dialogs are then closed and the context's handler removed while view_
// is still valid, since the context can outlive this view. Only then are the widget's own handlers
// cut and the widget let go.
WebKitView::~WebKitView() {
  *alive_ = false;
  disconnectRequests();
  g_signal_handlers_disconnect_by_data(view_, this);
  GtkWidget* widget = GTK_WIDGET(view_);
  // The container drops its reference here; ours keeps the widget valid until the unref below.
  if (GtkWidget* parent = gtk_widget_get_parent(widget)) gtk_container_remove(GTK_CONTAINER(parent), widget);
  g_object_unref(view_);
}

// Replaces an earlier receiver of the same name. It declares no cap, so a name the constructor was
// not given gets its messages marked too large and without a body. An empty function makes the
// page's posts resolve with null.
void WebKitView::setMessageReceiver(std::string_view handler, PageMessageReceiver receiver) {
  receivers_[std::string(handler)] = std::move(receiver);
}

// Replaces the whole set: a callback missing from the new one is unset, even if it was set before.
void WebKitView::setEvents(WebViewEvents events) { events_ = std::move(events); }

namespace {

// Travels through WebKit as a raw pointer and is owned by scriptDone, which deletes it.
struct ScriptCall {
  std::weak_ptr<bool> alive;
  std::function<void(ScriptOutcome)> done;
};

// Runs on the main loop when the function's promise settles. It takes ownership at once, so the
// call is freed on each path, and it collects the result even if the view is gone, in which case
// the outcome is dropped.
void scriptDone(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<ScriptCall> call(static_cast<ScriptCall*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  ScriptOutcome outcome;
  if (error) {
    outcome.failed = true;
    outcome.error = error->message;
    g_error_free(error);
  } else if (value) {
    // A value with no JSON form, such as undefined, gives null here and leaves the outcome's json
    // at its default.
    char* json = jsc_value_to_json(value, 0);
    if (json) outcome.json = json;
    g_free(json);
    // Writing the value as JSON can throw in the page's context, for example on a cyclic object;
    // clearing it keeps that exception from lingering there. This must come before the value is
    // released.
    jsc_context_clear_exception(jsc_value_get_context(value));
  }
  g_clear_object(&value);
  auto alive = call->alive.lock();
  if (alive && *alive && call->done) call->done(std::move(outcome));
}

}  // namespace

// Puts one const line per argument ahead of the body: an argument count of 3 with the body "return
// count + 1;" is sent as "const count = 3;", a new line and then the body. A refused argument
// calls done before this method returns; otherwise done runs later, from scriptDone.
void WebKitView::callAsyncFunction(std::string_view body, const std::vector<ScriptArgument>& arguments,
                                   std::function<void(ScriptOutcome)> done) {
  // WebKitGTK's GVariant arguments carry numbers, strings and dictionaries only (booleans,
  // arrays and null are refused), so each argument is bound as a JSON literal in the function
  // body itself; that also keeps the page's own `JSON` out of the way.
  std::string source;
  for (const auto& argument : arguments) {
    bool validName = !argument.name.empty();
    for (char c : argument.name) validName = validName && (g_ascii_isalnum(c) || c == '_');
    // Name and value become source text, so the name is limited to ASCII letters, digits and
    // underscores, and the value must be one complete JSON text. "1; f()" is refused because it is
    // more than a value.
    if (!validName || !nlohmann::json::accept(argument.json)) {
      // One bad argument refuses the whole call, and no script has been sent at this point.
      if (done) done(ScriptOutcome{true, "invalid script argument " + argument.name, "null"});
      return;
    }
    source += "const " + argument.name + " = " + argument.json + ";\n";
  }
  source.append(body);
  auto* call = new ScriptCall{alive_, std::move(done)};
  // The null world name selects the page's main script world, so the body sees the page's own
  // globals.
  webkit_web_view_call_async_javascript_function(view_, source.c_str(), static_cast<gssize>(source.size()), nullptr,
                                                 nullptr, nullptr, nullptr, scriptDone, call);
}

void WebKitView::loadUrl(const std::string& url) { webkit_web_view_load_uri(view_, url.c_str()); }
void WebKitView::reload() { webkit_web_view_reload(view_); }

// Empty while the view has no address yet.
std::string WebKitView::currentUrl() const {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri ? uri : "";
}

std::string WebKitView::title() const {
  const char* title = webkit_web_view_get_title(view_);
  return title ? title : "";
}

double WebKitView::zoom() const { return webkit_web_view_get_zoom_level(view_); }
void WebKitView::setZoom(double zoom) { webkit_web_view_set_zoom_level(view_, zoom); }

// The view's text need not end in a null character, so a temporary string is made that lives until
// the call returns.
void WebKitView::executeEditingCommand(std::string_view command) {
  webkit_web_view_execute_editing_command(view_, std::string(command).c_str());
}

void WebKitView::setBackgroundColor(double red, double green, double blue, double alpha) {
  GdkRGBA rgba{red, green, blue, alpha};
  webkit_web_view_set_background_color(view_, &rgba);
}

// Empty until the first press on the widget; afterwards it describes the latest press, however
// long ago that was.
std::optional<ButtonPress> WebKitView::lastButtonPress() const { return lastPress_; }
// The pointer is borrowed. A caller may put the widget in a container; the destructor takes it out
// again.
void* WebKitView::nativeWidget() { return view_; }

}  // namespace quillet::platform
