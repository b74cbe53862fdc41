// The web-process half of the page message transport.
//
// In every frame, before any page script runs, this defines
// window.webkit.messageHandlers.<name>.postMessage(body) for each of the application's
// handlers: read-only, non-configurable properties holding a native function, so that the
// page can neither replace nor wrap them. A post sends the application a user message with
// what the page cannot forge: the frame's main-frame flag and its origin (`self.origin`, read
// in a private script world that page scripts cannot reach). The post returns a promise made
// by the engine itself (not through the page's `Promise`) that resolves with the
// application's answer, parsed from JSON, or null, or is rejected with an Error carrying the
// application's refusal text.
//
// This library is loaded into WebKit's web process and is built without sanitizers.
#include <webkit2/webkit-web-extension.h>

#include <string>
#include <vector>

#include "quillet/platform/message_handlers.h"
#include "web_message_names.h"

namespace {

using quillet::platform::MessageHandlerSpec;

struct Extension {
  WebKitWebExtension* extension = nullptr;
  WebKitScriptWorld* originWorld = nullptr;
  std::vector<MessageHandlerSpec> handlers;
};

Extension* gExtension = nullptr;

// What one postMessage function knows: its handler and the frame it lives in.
struct Poster {
  MessageHandlerSpec handler;
  guint64 pageId = 0;
  GWeakRef frame;
};

void freePoster(gpointer data) {
  auto* poster = static_cast<Poster*>(data);
  g_weak_ref_clear(&poster->frame);
  delete poster;
}

// One post in flight: the promise's resolve and reject functions.
struct Pending {
  JSCValue* resolve = nullptr;
  JSCValue* reject = nullptr;
};

void resolveWith(Pending* pending, const char* json) {
  if (pending->resolve) {
    JSCContext* context = jsc_value_get_context(pending->resolve);
    JSCValue* value = json ? jsc_value_new_from_json(context, json) : nullptr;
    if (!value || jsc_context_get_exception(context)) {
      jsc_context_clear_exception(context);
      g_clear_object(&value);
      value = jsc_value_new_null(context);
    }
    JSCValue* ignored = jsc_value_function_call(pending->resolve, JSC_TYPE_VALUE, value, G_TYPE_NONE);
    g_clear_object(&ignored);
    g_object_unref(value);
    g_clear_object(&pending->resolve);
  }
  g_clear_object(&pending->reject);
  delete pending;
}

// Rejects the promise with an Error whose message is `text`.
void rejectWith(Pending* pending, const char* text) {
  JSCContext* context = jsc_value_get_context(pending->reject);
  JSCValue* error = nullptr;
  JSCValue* constructor = jsc_context_get_value(context, "Error");
  if (constructor && jsc_value_is_constructor(constructor))
    error = jsc_value_constructor_call(constructor, G_TYPE_STRING, text, G_TYPE_NONE);
  if (!error || jsc_context_get_exception(context)) {
    jsc_context_clear_exception(context);
    g_clear_object(&error);
    error = jsc_value_new_string(context, text);
  }
  JSCValue* ignored = jsc_value_function_call(pending->reject, JSC_TYPE_VALUE, error, G_TYPE_NONE);
  g_clear_object(&ignored);
  g_clear_object(&error);
  g_clear_object(&constructor);
  g_clear_object(&pending->resolve);
  g_clear_object(&pending->reject);
  delete pending;
}

void onReply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  const char* json = nullptr;
  GVariant* parameters = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  if (parameters && pending->reject &&
      g_strcmp0(webkit_user_message_get_name(reply), quillet::platform::kRefusalMessageName) == 0 &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) {
    rejectWith(pending, g_variant_get_string(parameters, nullptr));
    g_clear_object(&reply);
    g_clear_error(&error);
    return;
  }
  GVariant* inner = nullptr;
  if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("ms"))) {
    inner = g_variant_get_maybe(parameters);
    if (inner) json = g_variant_get_string(inner, nullptr);
  }
  resolveWith(pending, json);
  if (inner) g_variant_unref(inner);
  g_clear_object(&reply);
  g_clear_error(&error);
}

// The frame's origin as the page's own scripts would read it, evaluated where they cannot
// interfere.
std::string frameOrigin(WebKitFrame* frame) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, gExtension->originWorld);
  if (!context) return "null";
  std::string origin = "null";
  JSCValue* value = jsc_context_evaluate(context, "self.origin", -1);
  if (value && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    origin = text;
    g_free(text);
  }
  jsc_context_clear_exception(context);
  g_clear_object(&value);
  g_object_unref(context);
  return origin;
}

void captureResolve(JSCValue* resolve, JSCValue* reject, gpointer data) {
  static_cast<Pending*>(data)->resolve = JSC_VALUE(g_object_ref(resolve));
  static_cast<Pending*>(data)->reject = JSC_VALUE(g_object_ref(reject));
}

JSCValue* postMessage(GPtrArray* arguments, gpointer data) {
  auto* poster = static_cast<Poster*>(data);
  JSCContext* context = jsc_context_get_current();
  auto* pending = new Pending();
  JSCValue* promise = jsc_value_new_promise(context, captureResolve, pending);

  WebKitFrame* frame = WEBKIT_FRAME(g_weak_ref_get(&poster->frame));
  WebKitWebPage* page = webkit_web_extension_get_page(gExtension->extension, poster->pageId);
  if (!frame || !page) {
    g_clear_object(&frame);
    resolveWith(pending, nullptr);
    return promise;
  }

  JSCValue* body = arguments->len > 0 ? static_cast<JSCValue*>(arguments->pdata[0]) : nullptr;
  bool isText = body && jsc_value_is_string(body);
  char* text = nullptr;
  if (isText) {
    text = jsc_value_to_string(body);
  } else if (body) {
    text = jsc_value_to_json(body, 0);  // the engine's own JSON, not the page's `JSON`
  }
  jsc_context_clear_exception(context);  // a cyclic object or a throwing toJSON
  std::string bytes = text ? text : "null";
  g_free(text);
  bool tooLarge = !quillet::platform::fitsTransport(bytes.size(), poster->handler.maxBodyBytes);
  if (tooLarge) bytes.clear();

  GVariant* payload = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
  GVariant* parameters = g_variant_new(quillet::platform::kPostFormat, poster->handler.name.c_str(),
                                       webkit_frame_is_main_frame(frame), frameOrigin(frame).c_str(), isText,
                                       tooLarge, payload);
  WebKitUserMessage* message = webkit_user_message_new(quillet::platform::kPostMessageName, parameters);
  webkit_web_page_send_message_to_view(page, message, nullptr, onReply, pending);
  g_object_unref(frame);
  return promise;
}

constexpr auto kFixed = static_cast<JSCValuePropertyFlags>(JSC_VALUE_PROPERTY_ENUMERABLE);

void define(JSCValue* object, const char* name, JSCValue* value) {
  jsc_value_object_define_property_data(object, name, kFixed, value);
  g_object_unref(value);
}

void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* global = jsc_context_get_global_object(context);
  JSCValue* handlers = jsc_value_new_object(context, nullptr, nullptr);
  for (const auto& entry : gExtension->handlers) {
    auto* poster = new Poster{entry, webkit_web_page_get_id(page), {}};
    g_weak_ref_init(&poster->frame, frame);
    JSCValue* handler = jsc_value_new_object(context, nullptr, nullptr);
    define(handler, "postMessage",
           jsc_value_new_function_variadic(context, "postMessage", G_CALLBACK(postMessage), poster, freePoster,
                                           JSC_TYPE_VALUE));
    define(handlers, entry.name.c_str(), handler);
  }
  JSCValue* webkit = jsc_value_new_object(context, nullptr, nullptr);
  define(webkit, "messageHandlers", handlers);
  define(global, "webkit", webkit);
  jsc_context_clear_exception(context);
  g_object_unref(global);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                const GVariant* data) {
  const char* text = data && g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE_STRING)
                         ? g_variant_get_string(const_cast<GVariant*>(data), nullptr)
                         : "";
  auto handlers = quillet::platform::decodeHandlers(text);
  if (!handlers || handlers->empty()) {
    g_warning("Quillet web extension: no page message handlers");
    return;
  }
  gExtension = new Extension{extension, webkit_script_world_new_with_name(quillet::platform::kOriginWorldName),
                             std::move(*handlers)};
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(onWindowObjectCleared),
                   nullptr);
}
