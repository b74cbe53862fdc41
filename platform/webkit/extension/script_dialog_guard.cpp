// Web-process module: alert(), confirm() and prompt() of a frame whose origin is not the main
// frame's are answered here (nothing, false, null), so a foreign iframe never raises a
// native dialog in the application's name. The engine tells the application process nothing
// about the frame behind a dialog, so this cannot be decided there.
#include <webkit2/webkit-web-extension.h>

namespace {

// Installed before any of the frame's own scripts run; the properties can be neither
// replaced nor deleted afterwards, and the originals stay out of the page's reach.
constexpr const char* kGuard = R"JS((function () {
  function sameOriginAsTop() {
    try { return window.top.location.origin === self.origin && self.origin !== 'null'; } catch (e) { return false; }
  }
  const answers = [['alert', undefined], ['confirm', false], ['prompt', null]];
  for (const [name, refused] of answers) {
    const original = window[name];
    if (typeof original !== 'function') continue;
    const guarded = function (...args) {
      return sameOriginAsTop() ? original.apply(window, args) : refused;
    };
    Object.defineProperty(window, name, { value: guarded, writable: false, configurable: false, enumerable: true });
  }
})();)JS";

void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
  if (webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* result = jsc_context_evaluate(context, kGuard, -1);
  if (result) g_object_unref(result);
  jsc_context_clear_exception(context);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(onWindowObjectCleared),
                   nullptr);
}
