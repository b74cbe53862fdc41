#include "frame_guards.h"

#include <string>

#include "extension_state.h"
#include "main_frame_guard.h"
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

// Installed in the page's world before its scripts run, like the media guard. The session
// history is the whole page's: a subframe's back(), forward() or go(n) may move the main frame.
// A frame of another origin than the main frame's therefore moves nothing; go(0), which
// reloads the frame itself, still works.
constexpr const char* kHistoryGuard = R"JS((function (mayTraverse) {
  const apply = Reflect.apply;
  const proto = History.prototype;
  for (const name of ["back", "forward", "go"]) {
    const original = proto[name];
    if (typeof original !== "function") continue;
    const guarded = { [name](...args) {
      if (name === "go") {
        const delta = args.length ? args[0] | 0 : 0;
        if (delta !== 0 && !mayTraverse()) return;
        return apply(original, this, [delta]);
      }
      if (!mayTraverse()) return;
      return apply(original, this, args);
    } }[name];
    Object.defineProperty(proto, name, { value: guarded, writable: false, configurable: false, enumerable: true });
  }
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

// A subframe may move through the session history only when it shows a page of the main
// frame's own origin.
gboolean traversalAllowed(gpointer data) {
  auto* ref = static_cast<FrameRef*>(data);
  WebKitFrame* frame = ref->frame();
  WebKitWebPage* page = ref->page();
  bool allowed = false;
  if (frame && page) {
    WebKitFrame* main = mainFrame(page);
    const std::string origin = frameOrigin(frame);
    allowed = webkit_frame_is_main_frame(frame) || (main && origin != "null" && origin == frameOrigin(main));
    g_clear_object(&main);
  }
  g_clear_object(&frame);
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

}  // namespace

void guardFrame(WebKitScriptWorld* pageWorld, WebKitWebPage* page, WebKitFrame* frame) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, pageWorld);
  callWithFrameFunction(context, kMediaGuard, G_CALLBACK(captureAllowed), G_TYPE_BOOLEAN, page, frame);
  callWithFrameFunction(context, kHistoryGuard, G_CALLBACK(traversalAllowed), G_TYPE_BOOLEAN, page, frame);
  g_object_unref(context);

  JSCContext* hidden = webkit_frame_get_js_context_for_script_world(frame, gExtension->originWorld);
  if (!hidden) return;
  callWithFrameFunction(hidden, kActionWatch, G_CALLBACK(tellAction), G_TYPE_NONE, page, frame);
  g_object_unref(hidden);
}

}  // namespace quillet::webextension
