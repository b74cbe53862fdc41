#include "frame_guards.h"

#include <string>

#include "extension_state.h"
#include "web_message_names.h"

namespace quillet::webextension {

namespace {

// Installed in the page's world before its scripts run. The replaced functions can be neither
// replaced nor deleted afterwards, and the originals stay out of the page's reach; `allowed`
// is native and asks about the frame itself, so nothing the page changes can sway it.
constexpr const char* kMediaGuard = R"JS((function (allowed) {
  const apply = Reflect.apply;
  const Refusal = DOMException;
  const refuse = () => new Refusal("Only the application's own page may capture.", "NotAllowedError");
  const guard = (proto, name, promised) => {
    const original = proto && proto[name];
    if (typeof original !== "function") return;
    const guarded = promised
      ? { async [name](...args) { if (!allowed()) throw refuse(); return apply(original, this, args); } }[name]
      : { [name](...args) { if (!allowed()) throw refuse(); return apply(original, this, args); } }[name];
    Object.defineProperty(proto, name, { value: guarded, writable: false, configurable: false, enumerable: true });
  };
  if (typeof MediaDevices === "function") {
    guard(MediaDevices.prototype, "getUserMedia", true);
    guard(MediaDevices.prototype, "getDisplayMedia", true);
  }
  guard(Navigator.prototype, "getUserMedia", false);
  guard(Navigator.prototype, "webkitGetUserMedia", false);
}))JS";

// Runs in the extension's private world, where the page can neither see nor remove it.
constexpr const char* kActionWatch = R"JS((function (tell) {
  for (const type of ["pointerdown", "mousedown", "keydown"]) {
    addEventListener(type, (e) => { if (e.isTrusted) tell(); }, { capture: true });
  }
}))JS";

gboolean captureAllowed(gpointer data) {
  WebKitFrame* frame = static_cast<FrameRef*>(data)->frame();
  if (!frame) return FALSE;
  const bool allowed = webkit_frame_is_main_frame(frame) && trusts(frameOrigin(frame));
  g_object_unref(frame);
  return allowed;
}

void tellAction(gpointer data) {
  auto* ref = static_cast<FrameRef*>(data);
  WebKitFrame* frame = ref->frame();
  WebKitWebPage* page = ref->page();
  if (frame && page) {
    GVariant* parameters =
        g_variant_new(platform::kActivationType, webkit_frame_is_main_frame(frame), frameOrigin(frame).c_str());
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(platform::kActivationMessageName, parameters),
                                         nullptr, nullptr, nullptr);
  }
  g_clear_object(&frame);
}

// Evaluates `source` (a function expression) in `context` and calls it with `argument`.
void callWith(JSCContext* context, const char* source, JSCValue* argument) {
  JSCValue* function = jsc_context_evaluate(context, source, -1);
  if (function && jsc_value_is_function(function)) {
    JSCValue* result = jsc_value_function_call(function, JSC_TYPE_VALUE, argument, G_TYPE_NONE);
    g_clear_object(&result);
  }
  g_clear_object(&function);
  jsc_context_clear_exception(context);
}

}  // namespace

void guardFrame(WebKitScriptWorld* pageWorld, WebKitWebPage* page, WebKitFrame* frame) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, pageWorld);
  JSCValue* allowed = jsc_value_new_function(context, "allowed", G_CALLBACK(captureAllowed), new FrameRef(page, frame),
                                             FrameRef::destroy, G_TYPE_BOOLEAN, 0);
  callWith(context, kMediaGuard, allowed);
  g_object_unref(allowed);
  g_object_unref(context);

  JSCContext* hidden = webkit_frame_get_js_context_for_script_world(frame, gExtension->originWorld);
  if (!hidden) return;
  JSCValue* tell = jsc_value_new_function(hidden, "tell", G_CALLBACK(tellAction), new FrameRef(page, frame),
                                          FrameRef::destroy, G_TYPE_NONE, 0);
  callWith(hidden, kActionWatch, tell);
  g_object_unref(tell);
  g_object_unref(hidden);
}

}  // namespace quillet::webextension
