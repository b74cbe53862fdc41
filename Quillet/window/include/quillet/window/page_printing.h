// Printing pages and frames for the web application: the "quilletPrint" page message
// handler, the user script that sends `window.print()` there, and the checks on each print
// request.
//
// The page posts {"frame": "main"} from its main frame, or {"frame": "sub", "title": ...,
// "html": ...} from a sub frame. The view's transport tells who sent it (the frame's origin
// and whether it is the main frame), never the body. A request from the main frame (or
// asking for "main") prints the whole view; a sub frame's markup is printed from a hidden
// view. The answer is true, or a refusal that rejects the page's promise with "not_allowed"
// or "too_large"; the page gets exactly one answer per request. A window that already
// prints or shows a dialog answers true at once, before the body is read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quillet/platform/page_printer.h"
#include "quillet/platform/web_view.h"
#include "quillet/web_origin.h"

namespace quillet {

inline constexpr std::string_view kPrintHandlerName = "quilletPrint";
// The most markup of one sub frame that is printed, in bytes of UTF-8.
inline constexpr size_t kMaxPrintHtmlBytes = 40'000'000;
// The title is cut to this many characters.
inline constexpr size_t kMaxPrintTitle = 200;

// The handler with its transport cap: room for the largest markup written as JSON text.
platform::MessageHandlerSpec printHandler();

// The user script of every frame, run at document start: replaces `window.print` with a
// function that fires "beforeprint", posts the request, and fires "afterprint" once the
// answer came (whatever it was). Frames without the handler keep their own `window.print`.
const std::string& printUserScript();

enum class PrintRefusal { not_allowed, too_large };
std::string_view errorCode(PrintRefusal refusal);

struct PrintWholeView {};
struct PrintMarkup {
  std::string html;
  std::optional<std::string> title;
};
using PrintDecision = std::variant<PrintRefusal, PrintWholeView, PrintMarkup>;

// What a print message asks for, or why it is refused. Only a frame that can be named and
// whose origin is the application's own may print: an opaque or unreadable origin is
// "not_allowed". The body must be a JSON object. A sub frame's "html" must be text of at
// most 40,000,000 bytes; the title, when text, is cut to 200 characters. `inWindow` is
// whether the view is shown in a window.
PrintDecision decidePrint(const platform::PageMessage& message, const OriginRules& rules, bool inWindow);

// Answers the print messages of web views through `printer`.
class PrintHandler {
 public:
  // `rules`: the application's origin (development origins are never allowed here);
  // `baseUrl`: the address a sub frame's markup is laid out at (the server's root).
  PrintHandler(platform::PagePrinter& printer, OriginRules rules, std::string baseUrl);

  // Takes the "quilletPrint" messages of `view`, which must outlive neither this handler
  // nor the receiver it sets (the receiver is dropped with the view).
  void attach(platform::WebView& view);
  void handle(platform::WebView& view, platform::PageMessage message, platform::PageAnswer answer);

 private:
  platform::PagePrinter& printer_;
  OriginRules rules_;
  std::string baseUrl_;
};

}  // namespace quillet
