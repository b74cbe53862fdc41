// The process's one WebKitWebContext: persistent website data and cookies, our
// web-process extension for page messages, custom URI schemes, and new views with the
// application's settings.
#include "quillet/platform/webkit_engine.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <system_error>

#include "quillet/platform/install_layout.h"
#include "quillet/platform/message_handlers.h"
#include "range_input_stream.h"
#include "webkit_cookie_store.h"
#include "web_message_names.h"
#include "webkit_web_view.h"

namespace quillet::platform {

// Settings made only to read WebKit's default agent. The string belongs to them, so it is copied
// before they are released; the application's suffix then follows it.
std::string webUserAgent(std::string_view version) {
  WebKitSettings* settings = webkit_settings_new();
  std::string agent = webkit_settings_get_user_agent(settings);
  g_object_unref(settings);
  return agent + applicationUserAgentSuffix(version);
}

namespace {

// What a registered scheme needs at each request; an empty allowOrigin adds no
// Access-Control-Allow-Origin header.
struct Scheme {
  std::string allowOrigin;
  SchemeHandler handler;
};

GQuark schemeErrorQuark() { return g_quark_from_static_string("quillet-scheme-error"); }

// Ends the request with an error. Errors other than the two tested below keep the "not found" code
// and text set first. The request makes its own copy of the GError, so it is freed here.
void failRequest(WebKitURISchemeRequest* request, SchemeResponse::Error error) {
  int code = G_IO_ERROR_NOT_FOUND;
  const char* text = "The file does not exist";
  if (error == SchemeResponse::Error::cannotOpenFile) {
    code = G_IO_ERROR_PERMISSION_DENIED;
    text = "The file cannot be opened";
  } else if (error == SchemeResponse::Error::cannotParseResponse) {
    code = G_IO_ERROR_INVALID_DATA;
    text = "The response cannot be built";
  }
  GError* gerror = g_error_new_literal(schemeErrorQuark(), code, text);
  webkit_uri_scheme_request_finish_error(request, gerror);
  g_error_free(gerror);
}

// Owns the context that its views share. registerScheme hands `this` to that context as callback
// data, so the engine has to stay at one address.
class WebKitEngine final : public WebEngine {
 public:
  explicit WebKitEngine(WebEngineConfig config) : config_(std::move(config)) {
    // The error_code overloads do not throw, so a folder that cannot be made does not end the
    // constructor.
    std::error_code ignored;
    std::filesystem::create_directories(config_.dataFolder, ignored);
    std::filesystem::create_directories(config_.cacheFolder, ignored);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", config_.dataFolder.c_str(), "base-cache-directory", config_.cacheFolder.c_str(), nullptr);
    // WebKit keeps cookies in memory only unless it is given a storage file.
    webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data),
                                                 (config_.dataFolder / "cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    cookies_ = std::make_unique<WebKitCookieStore>(webkit_website_data_manager_get_cookie_manager(data));
    g_object_unref(data);
    // Spelling is checked as the user types, in the languages of the user's locale.
    webkit_web_context_set_spell_checking_enabled(context_, TRUE);

    // The installed copy's or the build tree's folder, found from the executable's own
    // location, so that the executable names no folder of the machine that built it.
    std::filesystem::path extensions = config_.extensionFolder;
    // A folder named in the configuration wins; the install layout is asked only when there is
    // none.
    if (extensions.empty()) extensions = thisInstallLayout().webExtensions;
    auto handlers = encodeHandlers(config_.handlers);
    // Without the extension the engine still starts and shows pages; only their messages are lost,
    // hence a warning and not a failure.
    if (extensions.empty()) {
      g_warning("No web-process extension was found beside %s: pages cannot send messages",
                thisInstallLayout().executable.c_str());
    } else {
      webkit_web_context_set_web_extensions_directory(context_, extensions.c_str());
    }
    GVariantBuilder origins;
    g_variant_builder_init(&origins, G_VARIANT_TYPE_STRING_ARRAY);
    for (const auto& origin : config_.trustedOrigins) g_variant_builder_add(&origins, "s", origin.c_str());
    GVariantBuilder refusals;
    g_variant_builder_init(&refusals, G_VARIANT_TYPE("a{ss}"));
    for (const auto& h : config_.handlers) {
      // Only handlers with a refusal text are listed: of {"quillet", 1024} and {"quilletPrint",
      // 1024, "not_allowed"} just the second gets an entry.
      if (!h.refusal.empty()) g_variant_builder_add(&refusals, "{ss}", h.name.c_str(), h.refusal.c_str());
    }
    // The arguments must match kSetupType in order: "s" is the encoded handlers (empty when there
    // is no encoding), "as" the origins, "a{ss}" the refusals. g_variant_new uses up both
    // builders, and the context takes the floating result, so nothing is freed here. This is set
    // before any view exists, since web processes receive it as they start.
    webkit_web_context_set_web_extensions_initialization_user_data(
        context_, g_variant_new(kSetupType, handlers ? handlers->c_str() : "", &origins, &refusals));
    userAgent_ = webUserAgent(config_.applicationVersion);
  }

  ~WebKitEngine() override {
    // Members are destroyed after this body, so the store is reset by hand to disconnect from the
    // cookie manager before the context is released.
    cookies_.reset();
    g_object_unref(context_);
  }

  // Each view gets settings and a content manager of its own, and shares the context and with it
  // the cookies and schemes.
  std::unique_ptr<WebView> createView() override {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_user_agent(settings, userAgent_.c_str());
    webkit_settings_set_enable_fullscreen(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // A window.open() without a user gesture returns null to the page.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    // A page brought back from the page cache runs none of its scripts again, so it would never
    // greet the bridge again and stay cut off from the application: a page that comes back
    // through the session history is loaded afresh.
    webkit_settings_set_enable_page_cache(settings, FALSE);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    for (const auto& source : config_.userScripts) {
      // Runs in every frame before the page's own scripts; the two null lists mean no URL is left
      // out. The manager holds its own reference, so ours is dropped after adding.
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    // The context can be given to a view only at construction, so it is passed here as a property.
    // The view takes its own references to the settings and the content manager, which lets ours
    // go just below.
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", settings,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    return std::make_unique<WebKitView>(view, config_.handlers);
  }

  // WebKit accepts a scheme once per context. Registering it again therefore only replaces the
  // entry, which onSchemeRequest looks up afresh at each request, so the new handler serves from
  // then on.
  void registerScheme(const std::string& scheme, const std::string& allowOrigin, SchemeHandler handler) override {
    bool known = schemes_.count(scheme) > 0;
    schemes_[scheme] = Scheme{allowOrigin, std::move(handler)};
    if (known) return;
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &WebKitEngine::onSchemeRequest, this, nullptr);
  }

  const std::string& userAgent() const override { return userAgent_; }

  CookieStore* cookieStore() override { return cookies_.get(); }

 private:
  // Answers one request for a custom scheme: the handler chooses file, range, status and headers,
  // and the body is then streamed from the file. Each path must finish the request exactly once,
  // through failRequest or the response at the end.
  static void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<WebKitEngine*>(data);
    auto scheme = self->schemes_.find(webkit_uri_scheme_request_get_scheme(request));
    if (scheme == self->schemes_.end()) return failRequest(request, SchemeResponse::Error::fileDoesNotExist);
    SchemeRequest info;
    info.url = webkit_uri_scheme_request_get_uri(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    if (method) info.method = method;
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    // The Range header goes to the handler as text; its answer decides the bytes. Offset 100 and
    // length 50 serve bytes 100 to 149.
    if (const char* range = headers ? soup_message_headers_get_one(headers, "Range") : nullptr) info.range = range;
    SchemeResponse answer = scheme->second.handler(info);
    if (answer.error != SchemeResponse::Error::none) return failRequest(request, answer.error);

    GError* error = nullptr;
    GInputStream* stream = openRangeStream(answer.file, answer.offset, answer.length, &error);
    if (!stream) {
      g_clear_error(&error);
      return failRequest(request, SchemeResponse::Error::cannotOpenFile);
    }
    // The length announced is the handler's, not one measured from the file. The response holds
    // its own reference to the stream.
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.length));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, answer.status, nullptr);
    SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) {
      // Header names ignore case. WebKit takes the content type through its own setter, so it is
      // passed there as well as among the headers.
      if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
        webkit_uri_scheme_response_set_content_type(response, value.c_str());
      }
      soup_message_headers_append(out, name.c_str(), value.c_str());
    }
    if (!scheme->second.allowOrigin.empty()) {
      // Replace, not append: a value from the handler gives way to the registered one, and the
      // header appears once.
      soup_message_headers_replace(out, "Access-Control-Allow-Origin", scheme->second.allowOrigin.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, out);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  WebEngineConfig config_;
  WebKitWebContext* context_ = nullptr;
  std::unique_ptr<WebKitCookieStore> cookies_;
  std::string userAgent_;
  // Keyed by scheme name; entries are replaced but not removed while the engine lives.
  std::map<std::string, Scheme> schemes_;
};

}  // namespace

std::unique_ptr<WebEngine> createWebEngine(WebEngineConfig config) {
  return std::make_unique<WebKitEngine>(std::move(config));
}

}  // namespace quillet::platform
