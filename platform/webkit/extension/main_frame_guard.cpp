#include "main_frame_guard.h"

#include <string>

#include "extension_state.h"
#include "web_message_names.h"

namespace quillet::webextension {

namespace {

// Data of the page: its main frame (a FrameRef) and the address last refused (text).
constexpr char kMainFrameKey[] = "quillet-main-frame";
constexpr char kRefusedKey[] = "quillet-refused-address";

void tellView(WebKitWebPage* page, const char* refused) {
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new(platform::kMainFrameKeptMessageName, g_variant_new_string(refused)), nullptr,
      nullptr, nullptr);
}

// Stops every load of the frame, the one just starting among them: the engine offers nothing
// narrower, so a request the page has in flight fails too, as when the user stops a page. Run
// in the extension's private world, where the page cannot replace `stop`.
void stopLoading(WebKitFrame* frame) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, gExtension->originWorld);
  if (!context) return;
  JSCValue* ignored = jsc_context_evaluate(context, "stop()", -1);
  g_clear_object(&ignored);
  jsc_context_clear_exception(context);
  g_object_unref(context);
}

void onAddressChanged(WebKitWebPage* page, GParamSpec*, gpointer) {
  const char* uri = webkit_web_page_get_uri(page);
  const std::string address = uri ? uri : "";
  auto* ref = static_cast<FrameRef*>(g_object_get_data(G_OBJECT(page), kMainFrameKey));
  WebKitFrame* main = ref ? ref->frame() : nullptr;
  bool refuse = false;
  if (main && g_ascii_strncasecmp(address.c_str(), "about:", 6) == 0) {
    const std::string origin = frameOrigin(main);  // still the current document's
    refuse = origin != "null" && trusts(origin);
  }
  if (refuse) {
    stopLoading(main);
    g_object_set_data_full(G_OBJECT(page), kRefusedKey, g_strdup(address.c_str()), g_free);
    tellView(page, address.c_str());
  } else if (g_object_get_data(G_OBJECT(page), kRefusedKey)) {
    g_object_set_data(G_OBJECT(page), kRefusedKey, nullptr);
    tellView(page, "");
  }
  g_clear_object(&main);
}

}  // namespace

void guardMainFrame(WebKitWebPage* page, WebKitFrame* frame) {
  const bool watching = g_object_get_data(G_OBJECT(page), kMainFrameKey) != nullptr;
  g_object_set_data_full(G_OBJECT(page), kMainFrameKey, new FrameRef(page, frame), FrameRef::destroy);
  if (!watching) g_signal_connect(page, "notify::uri", G_CALLBACK(onAddressChanged), nullptr);
}

}  // namespace quillet::webextension
