// A web view showing one page, with our own page-to-native message transport.
//
// The page posts with `window.webkit.messageHandlers.<name>.postMessage(body)`, which
// returns a promise; the view hands each post to its receiver together with what the page
// cannot forge: whether the sending frame is the main frame and the frame's origin. The
// receiver answers once with a JSON value (or nothing: the promise resolves with null).
// Native code calls into the page with callAsyncFunction.
//
// Everything here runs on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillet::platform {

// One page message handler: `window.webkit.messageHandlers.<name>`. A body whose text (or
// JSON text, for an object) is longer than `maxBodyBytes` is not carried: it reaches the
// receiver marked `tooLarge`, without its body.
struct MessageHandlerSpec {
  std::string name;
  size_t maxBodyBytes = 0;
  // The text a post from a frame whose origin the engine does not trust is rejected with
  // (WebEngineConfig::trustedOrigins); empty: the post resolves with null.
  std::string refusal;
  friend bool operator==(const MessageHandlerSpec&, const MessageHandlerSpec&) = default;
};

// One message a page posted.
struct PageMessage {
  std::string handler;       // the handler's name
  bool isMainFrame = false;  // the sending frame is the page's main frame
  // The sending frame's own origin as the page sees it (`self.origin`): "https://host:port",
  // or "null" for an opaque origin (sandboxed frames, data: documents).
  std::string origin;
  bool bodyIsText = false;  // the page posted a string: `body` is that text
  bool tooLarge = false;    // the body was over the handler's cap and is left out
  std::string body;         // the text, or the posted value as JSON text
};

// The answer to one page message: JSON text of the value the page's promise resolves with
// (none for null), or a refusal whose text the promise is rejected with (an Error with that
// message). Give it once, on the main thread; an answer dropped without a call resolves the
// promise with null.
class PageAnswer {
 public:
  using Resolve = std::function<void(std::optional<std::string> json)>;
  using Reject = std::function<void(std::string error)>;

  PageAnswer() = default;
  PageAnswer(std::nullptr_t) {}
  // An answer that can only resolve: a refusal resolves with null.
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, PageAnswer> &&
                                              std::is_invocable_v<F&, std::optional<std::string>>>>
  PageAnswer(F resolve) : resolve_(std::move(resolve)) {}
  PageAnswer(Resolve resolve, Reject reject) : resolve_(std::move(resolve)), reject_(std::move(reject)) {}

  void operator()(std::optional<std::string> json) const {
    if (resolve_) resolve_(std::move(json));
  }
  void reject(std::string error) const {
    if (reject_) {
      reject_(std::move(error));
    } else if (resolve_) {
      resolve_(std::nullopt);
    }
  }
  explicit operator bool() const { return static_cast<bool>(resolve_); }

 private:
  Resolve resolve_;
  Reject reject_;
};
using PageMessageReceiver = std::function<void(PageMessage message, PageAnswer answer)>;

// The end of a script call into the page.
struct ScriptOutcome {
  bool failed = false;       // the script threw, was rejected or could not run
  std::string error;         // the failure's text when failed
  std::string json = "null";  // the result as JSON text; "null" for undefined or no JSON form
};

// One argument of a script call: a name the script body uses and a JSON value.
struct ScriptArgument {
  std::string name;
  std::string json;
};

// Context-menu items, for the owner's filter. Items the filter cannot tell apart are
// `other` (copy, paste, spelling, the page's own items, ...).
enum class ContextMenuItemKind {
  other,
  separator,
  reload,
  goBack,
  goForward,
  openLinkInNewWindow,
  downloadLinkedFile,
  openImageInNewWindow,
  downloadImage,
  openFrameInNewWindow,
  openMediaInNewWindow,
  downloadMedia,
  showHideMediaControls,
  toggleEnhancedFullScreen,
  toggleFullScreen,
  shareMenu,
  inspectElement,
};

// The last mouse button press on the view, in the view's own coordinates and in root
// (screen) coordinates, for moving the window by the page's header.
struct ButtonPress {
  int button = 1;
  double x = 0, y = 0;
  double rootX = 0, rootY = 0;
  uint32_t time = 0;  // the event's time stamp, in milliseconds
};

// A navigation the view asks its owner about.
// WebKitGTK does not say which frame a navigation action is for (subframe navigations reach
// the same signal without a frame): the WebKitGTK backend reports `isMainFrame` true for every
// action. The response of a navigation does carry the flag (NavigationResponse::isMainFrame),
// so a decision that depends on the frame is taken reliably there; a document without a
// response (about:) is answered NavigationAnswer::allowInSubframes.
struct NavigationAction {
  std::string url;
  bool isMainFrame = true;  // a new-window request counts as the main frame
  bool isNewWindow = false;  // the page asked for a new window (target=_blank, window.open)
  bool isUserGesture = false;
  // The request's "Referer" header, which the engine sets from the frame that started the
  // navigation (its address or origin, as that frame's referrer policy allows); empty when the
  // frame left it out.
  std::string referrer;
};
enum class NavigationAnswer {
  allow,
  cancel,
  download,
  // Allowed in a subframe; in the main frame the navigation is dropped before the page that
  // is there stops anything (its loads and requests go on).
  allowInSubframes,
};

// A response the view asks its owner about before showing it.
struct NavigationResponse {
  std::string url;
  std::string mimeType;
  std::optional<std::string> contentDisposition;  // the "Content-Disposition" header
  bool canShowMimeType = true;
  bool isMainFrame = true;
  // Of the request that got the response: its "Sec-Fetch-Site" header, which the engine alone
  // sets and which says who started the navigation ("none": the user or the application), and
  // its "Referer" header. Empty where the request had none.
  std::string fetchSite;
  std::string referrer;
};

// Why a load failed: the engine's error domain and code, its message and the address.
struct LoadFailure {
  std::string domain;
  int code = 0;
  std::string message;
  std::string failingUrl;
  bool cancelled = false;  // the load was cancelled or interrupted by a policy decision
};

// The page asks for the camera, the microphone or the screen. The engine names neither the
// asking origin nor the frame (WebKitGTK): the web-process extension refuses the request in
// every frame but a main frame of a trusted origin (WebEngineConfig::trustedOrigins) before
// it gets here.
struct MediaRequest {
  bool audio = false;
  bool video = false;
  bool display = false;  // a capture of the screen or a window
};

// A frame as the web-process extension names it.
struct FrameOrigin {
  bool isMainFrame = false;
  std::string origin;  // as the frame reads `self.origin`
  friend bool operator==(const FrameOrigin&, const FrameOrigin&) = default;
};

// alert(), confirm(), prompt() or a leave-page question of the page.
struct ScriptDialog {
  enum class Kind { alert, confirm, prompt, beforeUnload };
  Kind kind = Kind::alert;
  std::string message;
  std::string defaultText;  // prompt only
};
struct ScriptDialogAnswer {
  bool confirmed = false;           // confirm and leave-page: OK
  std::optional<std::string> text;  // prompt: the text, none for Cancel
};

// The page's file input asks for files.
struct FileChooserRequest {
  bool multiple = false;
  // The engine does not say which frame asks; a file chooser opens only on the user's click
  // or key press in the frame that asks, so this is the frame the user last clicked or typed
  // in, as the web-process extension reported it. None before the user's first action.
  std::optional<FrameOrigin> actedIn;
};

// What the view tells its owner. Every member may be left empty.
struct WebViewEvents {
  std::function<NavigationAnswer(const NavigationAction&)> decideNavigation;
  std::function<NavigationAnswer(const NavigationResponse&)> decideResponse;
  std::function<void()> loadStarted;    // a main-frame navigation started
  std::function<void(const std::string& url)> loadCommitted;
  std::function<void()> loadFinished;
  std::function<void(const LoadFailure&, bool beforeCommit)> loadFailed;
  std::function<void()> webProcessEnded;  // the page's content process went away
  // The items the context menu is about to show, in order; answers, for each item, whether it
  // stays (a shorter answer removes the items past its end).
  std::function<std::vector<bool>(const std::vector<ContextMenuItemKind>&)> filterContextMenu;
  std::function<void()> titleChanged;

  // Without a handler, the engine's own default answers these.
  std::function<void(const MediaRequest&, std::function<void(bool allow)>)> mediaPermission;
  // Answer once, later is fine; an answer dropped without a call cancels the dialog.
  std::function<void(const ScriptDialog&, std::function<void(ScriptDialogAnswer)>)> scriptDialog;
  // The chosen files' paths, or none for a cancel.
  std::function<void(const FileChooserRequest&, std::function<void(std::optional<std::vector<std::string>>)>)>
      chooseFiles;
  // A download (numbered by the view) needs a destination: answer a path, or none to cancel
  // it. A file at the path is replaced only once the download finished.
  std::function<void(uint64_t download, const std::string& suggestedName,
                     std::function<void(std::optional<std::string> path)>)>
      downloadDestination;
  std::function<void(uint64_t download)> downloadFinished;
  // A download that broke (not one the owner cancelled by answering no destination).
  std::function<void(uint64_t download, const std::string& message)> downloadFailed;
};

class WebView {
 public:
  virtual ~WebView() = default;

  // Who gets the messages posted to `handler` (one of the engine's handlers); without a
  // receiver every post to it resolves with null. An empty receiver removes the receiver.
  virtual void setMessageReceiver(std::string_view handler, PageMessageReceiver receiver) = 0;
  virtual void setEvents(WebViewEvents events) = 0;

  // Runs `body` as the body of an async function in the page's own world on the main frame,
  // with `arguments` bound to their names, and hands the outcome to `done` (if any) on the
  // main thread. Nothing reaches `done` once the view is gone.
  virtual void callAsyncFunction(std::string_view body, const std::vector<ScriptArgument>& arguments,
                                 std::function<void(ScriptOutcome)> done) = 0;

  virtual void loadUrl(const std::string& url) = 0;
  virtual void reload() = 0;
  virtual std::string currentUrl() const = 0;
  virtual std::string title() const = 0;

  virtual double zoom() const = 0;
  virtual void setZoom(double zoom) = 0;

  // The colour drawn where the page does not paint (red, green, blue, alpha in 0..1).
  virtual void setBackgroundColor(double red, double green, double blue, double alpha) = 0;

  // The last mouse button press the view received; none before the first.
  virtual std::optional<ButtonPress> lastButtonPress() const = 0;

  // The toolkit widget (a GtkWidget*) for the window that shows the view; null in doubles.
  virtual void* nativeWidget() = 0;

  // Stops the current load (a failure marked cancelled follows, if any).
  virtual void stopLoading() {}
  // Runs an editing command of the engine on the focused content: "Cut", "Copy", "Paste",
  // "PasteAsPlainText", "Undo", "Redo", "Delete" or "SelectAll".
  virtual void executeEditingCommand(std::string_view command) { (void)command; }
  // Hides the view's drawing (0) or shows it (1), animated over `seconds`.
  virtual void setOpacity(double opacity, double seconds) {
    (void)opacity;
    (void)seconds;
  }
  // A picture of the visible page: a cairo_surface_t* (the callee owns it and frees it after
  // the call), or null when there is none.
  virtual void snapshot(std::function<void(void* cairoSurface)> done) {
    if (done) done(nullptr);
  }
};

}  // namespace quillet::platform
