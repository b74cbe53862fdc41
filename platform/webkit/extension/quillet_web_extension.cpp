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
// A frame whose origin the application does not trust gets null at once: its body is not
// even read. A frame has at most kMaxPostsInFlight posts waiting for the application; its
// further posts wait here, in order, until earlier ones are answered.
//
// This library is loaded into WebKit's web process and is built without sanitizers.
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "extension_state.h"
#include "frame_guards.h"
#include "main_frame_guard.h"
#include "quillet/platform/message_handlers.h"
#include "web_message_names.h"

namespace quillet::webextension {

Extension* gExtension = nullptr;

bool trusts(const std::string& origin) {
  const auto& trusted = gExtension->trustedOrigins;
  return trusted.empty() || std::find(trusted.begin(), trusted.end(), origin) != trusted.end();
}

std::string frameOrigin(WebKitFrame* frame) {
  if (!gExtension) return "null";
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

void callWithFrameFunction(JSCContext* context, const char* source, GCallback callback, GType returns,
                           WebKitWebPage* page, WebKitFrame* frame) {
  JSCValue* argument =
      jsc_value_new_function(context, nullptr, callback, new FrameRef(page, frame), FrameRef::destroy, returns, 0);
  JSCValue* function = jsc_context_evaluate(context, source, -1);
  if (function && jsc_value_is_function(function)) {
    JSCValue* result = jsc_value_function_call(function, JSC_TYPE_VALUE, argument, G_TYPE_NONE);
    g_clear_object(&result);
  }
  g_clear_object(&function);
  g_object_unref(argument);
  jsc_context_clear_exception(context);
}

void evaluateInPrivateWorld(WebKitFrame* frame, const char* source) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, gExtension->originWorld);
  if (!context) return;
  JSCValue* ignored = jsc_context_evaluate(context, source, -1);
  g_clear_object(&ignored);
  jsc_context_clear_exception(context);
  g_object_unref(context);
}

}  // namespace quillet::webextension

namespace {

using quillet::platform::MessageHandlerSpec;
using quillet::webextension::frameOrigin;
using quillet::webextension::gExtension;

// What one postMessage function knows: its handler and the frame it lives in.
struct Poster {
  MessageHandlerSpec handler;
  quillet::webextension::FrameRef where;
};

void freePoster(gpointer data) { delete static_cast<Poster*>(data); }

// One post in flight: the promise's resolve and reject functions and the frame that posted.
struct Pending {
  JSCValue* resolve = nullptr;
  JSCValue* reject = nullptr;
  guint64 frameId = 0;
};

// A post that waits for one of its frame's earlier posts to be answered.
struct Waiting {
  guint64 pageId;
  WebKitUserMessage* message;  // owned
  Pending* pending;
};

// The posts of one frame that the application has not answered yet, and those held back.
struct FramePosts {
  size_t inFlight = 0;
  std::deque<Waiting> waiting;
};

std::unordered_map<guint64, FramePosts>& framePosts() {
  static auto* posts = new std::unordered_map<guint64, FramePosts>();
  return *posts;
}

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

void onReply(GObject* source, GAsyncResult* result, gpointer data);

// Sends what the frame may send now: posts wait while kMaxPostsInFlight are unanswered.
void pump(guint64 frameId) {
  auto it = framePosts().find(frameId);
  if (it == framePosts().end()) return;
  FramePosts& posts = it->second;
  while (posts.inFlight < quillet::platform::kMaxPostsInFlight && !posts.waiting.empty()) {
    Waiting next = posts.waiting.front();
    posts.waiting.pop_front();
    WebKitWebPage* page = webkit_web_extension_get_page(gExtension->extension, next.pageId);
    if (!page) {
      g_object_unref(next.message);
      resolveWith(next.pending, nullptr);
      continue;
    }
    ++posts.inFlight;
    webkit_web_page_send_message_to_view(page, next.message, nullptr, onReply, next.pending);
    g_object_unref(next.message);
  }
  if (posts.inFlight == 0 && posts.waiting.empty()) framePosts().erase(it);
}

void onReply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  const guint64 frameId = pending->frameId;
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  const char* json = nullptr;
  GVariant* parameters = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  if (parameters && pending->reject &&
      g_strcmp0(webkit_user_message_get_name(reply), quillet::platform::kRefusalMessageName) == 0 &&
      g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) {
    rejectWith(pending, g_variant_get_string(parameters, nullptr));
  } else {
    GVariant* inner = nullptr;
    if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("ms"))) {
      inner = g_variant_get_maybe(parameters);
      if (inner) json = g_variant_get_string(inner, nullptr);
    }
    resolveWith(pending, json);
    if (inner) g_variant_unref(inner);
  }
  g_clear_object(&reply);
  g_clear_error(&error);
  if (auto it = framePosts().find(frameId); it != framePosts().end()) {
    --it->second.inFlight;
    pump(frameId);
  }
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

  WebKitFrame* frame = poster->where.frame();
  WebKitWebPage* page = poster->where.page();
  if (!frame || !page) {
    g_clear_object(&frame);
    resolveWith(pending, nullptr);
    return promise;
  }

  const std::string origin = frameOrigin(frame);
  if (!quillet::webextension::trusts(origin)) {  // refused before its body is read
    g_object_unref(frame);
    const std::string& refusal = poster->handler.refusal;
    if (refusal.empty()) {
      resolveWith(pending, nullptr);
    } else {
      rejectWith(pending, refusal.c_str());
    }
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
                                       webkit_frame_is_main_frame(frame), origin.c_str(), isText, tooLarge, payload);
  WebKitUserMessage* message = webkit_user_message_new(quillet::platform::kPostMessageName, parameters);
  g_object_ref_sink(message);
  pending->frameId = webkit_frame_get_id(frame);
  g_object_unref(frame);
  framePosts()[pending->frameId].waiting.push_back({poster->where.pageId(), message, pending});
  pump(pending->frameId);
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
    auto* poster = new Poster{entry, {page, frame}};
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
  quillet::webextension::guardFrame(world, page, frame);
  if (webkit_frame_is_main_frame(frame)) quillet::webextension::guardMainFrame(page, frame);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                const GVariant* data) {
  auto* setup = const_cast<GVariant*>(data);
  if (!setup || !g_variant_is_of_type(setup, G_VARIANT_TYPE(quillet::platform::kSetupType))) {
    g_warning("Quillet web extension: no setup");
    return;
  }
  const char* text = nullptr;
  GVariantIter* origins = nullptr;
  GVariantIter* refusals = nullptr;
  g_variant_get(setup, quillet::platform::kSetupType, &text, &origins, &refusals);
  auto handlers = quillet::platform::decodeHandlers(text);
  std::vector<std::string> trusted;
  const char* origin = nullptr;
  while (g_variant_iter_next(origins, "&s", &origin)) trusted.emplace_back(origin);
  const char* name = nullptr;
  const char* refusal = nullptr;
  while (handlers && g_variant_iter_next(refusals, "{&s&s}", &name, &refusal)) {
    for (auto& handler : *handlers) {
      if (handler.name == name) handler.refusal = refusal;
    }
  }
  g_variant_iter_free(origins);
  g_variant_iter_free(refusals);
  g_free(const_cast<char*>(text));
  if (!handlers || handlers->empty()) {
    g_warning("Quillet web extension: no page message handlers");
    return;
  }
  gExtension = new quillet::webextension::Extension{
      extension, webkit_script_world_new_with_name(quillet::platform::kOriginWorldName), std::move(*handlers),
      std::move(trusted)};
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(onWindowObjectCleared),
                   nullptr);
}
