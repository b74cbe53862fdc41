#include "main_frame_guard.h"

#include <string>

#include "extension_state.h"
#include "web_message_names.h"

namespace quillet::webextension {

namespace {

// Data of the page: its main frame (a FrameRef).
constexpr char kMainFrameKey[] = "quillet-main-frame";

// Runs in the extension's private world, before the page's own listeners: each time the
// engine asks the page whether it may leave, a trusted page asks the view (a leave-page
// question with the text kLeaveQuestionText, unless the page asks with its own).
const std::string kLeaveQuestion = std::string(R"JS((function (trusted) {
  addEventListener("beforeunload", (e) => {
    if (!trusted()) return;
    e.preventDefault();
    e.returnValue = ")JS") + platform::kLeaveQuestionText + R"JS(";
  }, { capture: true });
}))JS";

bool showsTrustedPage(WebKitFrame* frame) {
  const std::string origin = frameOrigin(frame);
  return origin != "null" && trusts(origin);
}

gboolean pageTrusted(gpointer data) {
  WebKitFrame* frame = static_cast<FrameRef*>(data)->frame();
  const bool trusted = frame && showsTrustedPage(frame);
  g_clear_object(&frame);
  return trusted;
}

void onAddressChanged(WebKitWebPage* page, GParamSpec*, gpointer) {
  const char* uri = webkit_web_page_get_uri(page);
  if (!uri || g_ascii_strncasecmp(uri, "about:", 6) != 0) return;
  WebKitFrame* main = mainFrame(page);
  if (main && showsTrustedPage(main)) {  // the origin is still the current document's
    // Stops every load of the frame, the one just starting among them: the engine offers
    // nothing narrower here, so a request the page has in flight fails too. Replacing the
    // current history entry with itself sets the page's address back to the document's, so
    // the next load of this address changes it again. Run in the private world, where the
    // page cannot replace `stop` or `history`.
    evaluateInPrivateWorld(main, "stop(); history.replaceState(history.state, '');");
  }
  g_clear_object(&main);
}

}  // namespace

WebKitFrame* mainFrame(WebKitWebPage* page) {
  auto* ref = static_cast<FrameRef*>(g_object_get_data(G_OBJECT(page), kMainFrameKey));
  return ref ? ref->frame() : nullptr;
}

void guardMainFrame(WebKitWebPage* page, WebKitFrame* frame) {
  const bool watching = g_object_get_data(G_OBJECT(page), kMainFrameKey) != nullptr;
  g_object_set_data_full(G_OBJECT(page), kMainFrameKey, new FrameRef(page, frame), FrameRef::destroy);
  if (!watching) g_signal_connect(page, "notify::uri", G_CALLBACK(onAddressChanged), nullptr);

  JSCContext* hidden = webkit_frame_get_js_context_for_script_world(frame, gExtension->originWorld);
  if (!hidden) return;
  callWithFrameFunction(hidden, kLeaveQuestion.c_str(), G_CALLBACK(pageTrusted), G_TYPE_BOOLEAN, page, frame);
  g_object_unref(hidden);
}

}  // namespace quillet::webextension
