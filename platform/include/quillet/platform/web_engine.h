// The one web engine of the process: a shared web context with persistent website data,
// our page message transport, the user agent, custom URI schemes, and the web views.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillet/platform/cookie_store.h"
#include "quillet/platform/web_view.h"

namespace quillet::platform {

// A request on a custom URI scheme.
struct SchemeRequest {
  std::string url;
  std::string method = "GET";
  std::optional<std::string> range;  // the "Range" header, when present
};

// How a scheme request ends: a range of a file with status and headers, or an error.
struct SchemeResponse {
  enum class Error { none, fileDoesNotExist, cannotOpenFile, cannotParseResponse };
  Error error = Error::none;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // "Content-Type" included
  std::filesystem::path file;
  uint64_t offset = 0;  // first byte served
  uint64_t length = 0;  // bytes served from `offset`

  static SchemeResponse failure(Error error) {
    SchemeResponse r;
    r.error = error;
    return r;
  }
};

// Answers a scheme request on the main thread. The engine then streams the file range in
// chunks of at most `kSchemeChunkBytes`, off the main thread, as fast as the page reads it,
// and stops reading when the page drops the request.
using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&)>;
inline constexpr size_t kSchemeChunkBytes = 1048576;

struct WebEngineConfig {
  // Website data (local storage, IndexedDB, service workers) and the cookie database; the
  // disk cache. Both are created when missing.
  std::filesystem::path dataFolder;
  std::filesystem::path cacheFolder;
  // The application's version, for the user agent.
  std::string applicationVersion = "0.0.0";
  // The page message handlers of every view, fixed for the process.
  std::vector<MessageHandlerSpec> handlers;
  // Scripts every view runs in each of its frames at document start, in the page's world
  // (after the message handlers exist), in this order.
  std::vector<std::string> userScripts;
  // The origins ("https://host[:port]", as a page reads `self.origin`) whose frames may post
  // to the handlers, and whose main frames may capture the microphone. The web process
  // refuses other frames itself: their posts resolve with null without their body leaving
  // it, their getUserMedia() and getDisplayMedia() reject with NotAllowedError. Empty: any
  // origin posts, and a main frame of any origin may ask.
  // A main frame that shows a page of a trusted origin (when empty: of any origin but an
  // opaque one) is never replaced by an about: document, whichever frame starts the
  // navigation. One the owner allowed in subframes only (NavigationAnswer::allowInSubframes)
  // is dropped before the page stops anything; where the engine gives no chance for that (a
  // page the user has not acted in) the web process stops the frame's loads. A new view's
  // first empty document is no such page.
  std::vector<std::string> trustedOrigins;
  // Where the web-process extension that carries page messages lives; empty: found from the
  // executable (installed or build tree, see install_layout.h), else where the build put it.
  std::filesystem::path extensionFolder;
};

class WebEngine {
 public:
  virtual ~WebEngine() = default;

  // A new view on the shared context, with the application's settings and user agent.
  virtual std::unique_ptr<WebView> createView() = 0;

  // Serves `scheme` (such as "quillet-help") to every view, marked secure and CORS-enabled;
  // each answer carries "Access-Control-Allow-Origin: <allowOrigin>".
  virtual void registerScheme(const std::string& scheme, const std::string& allowOrigin, SchemeHandler handler) = 0;

  virtual const std::string& userAgent() const = 0;

  // The cookies of every view of the shared context; none where the engine keeps none.
  virtual CookieStore* cookieStore() { return nullptr; }
};

// A web engine that `make` makes when its first view is made (or its user agent is asked),
// not before: a program can show a window before it pays for the engine. Schemes registered
// before are registered on it then. Its cookie store exists from the start; what is asked of
// it before waits for the engine and goes on once the engine is made (none answers, or
// answers "not taken", when the engine keeps no cookies). Main thread only.
std::unique_ptr<WebEngine> deferWebEngine(std::function<std::unique_ptr<WebEngine>()> make);

// The application's web identity, appended to the engine's own user agent:
// " QuilletDesktop/<version> (macos)"; an empty version reads "0.0.0".
std::string applicationUserAgentSuffix(std::string_view version);

}  // namespace quillet::platform
