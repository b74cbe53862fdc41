// Printing web pages: what a view shows, or a piece of markup laid out in a hidden view of
// the same engine. Every print runs after the print dialog, modal on the view's window; a
// window that already shows a modal dialog prints nothing. Main thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "quillet/platform/web_view.h"

namespace quillet::platform {

class PagePrinter {
 public:
  virtual ~PagePrinter() = default;

  // Whether `view` is shown in a window that a print dialog could be modal on.
  virtual bool canPrint(WebView& view) = 0;
  // Whether `view`'s window prints or shows a modal dialog now: a print would print nothing.
  virtual bool isBusy(WebView& view) {
    (void)view;
    return false;
  }

  // Prints the page `view` shows. `done` runs once, on a later turn of the main loop or at
  // once, when the job ended: printed, cancelled, failed, or nothing printed because the
  // window already shows a modal dialog or is gone.
  virtual void printView(WebView& view, std::function<void()> done) = 0;

  // Loads `html` into a hidden view of `view`'s engine with `baseUrl` as its address (no
  // user scripts, none of the markup's scripts run, no navigation after the load), waits for
  // its images and fonts (10 s at most from the start of the load; what has not arrived by
  // then is left out) and prints it on `view`'s window with `title` as the job's title.
  // `done` runs once, as for printView; the hidden view lives until its print has ended.
  virtual void printHtml(WebView& view, const std::string& html, const std::string& baseUrl,
                         const std::optional<std::string>& title, std::function<void()> done) = 0;

  // Hidden views alive (for tests and leak checks).
  virtual size_t hiddenViews() const { return 0; }
};

}  // namespace quillet::platform
