// Keeps an about: document out of a main frame that shows a page of a trusted origin.
#pragma once

#include <webkit2/webkit-web-extension.h>

namespace quillet::webextension {

// Called with each new document of a page's main frame, before its scripts run.
//
// The application process learns neither which frame an about: navigation is for nor which
// frame started it, and such a document has no response it could refuse. Two things keep it
// out of the main frame of a trusted page:
//
// - Before the engine lets any navigation of that frame go ahead, it asks the page whether it
//   may leave (beforeunload); the extension makes the page ask the view each time (from its
//   private world, where the page cannot interfere), and the view answers "stay" to a
//   navigation that it allowed in subframes only. Nothing of the page is stopped: its loads
//   and requests go on.
// - Where the engine asks nothing (a page the user has not acted in yet), the page's address
//   changes the moment its main frame starts loading the document, while the frame still holds
//   the current one: the frame's loads are stopped there (its requests in flight among them)
//   and the page's address is set back to the document's, so that the next such load is seen
//   too.
void guardMainFrame(WebKitWebPage* page, WebKitFrame* frame);

// A new reference to the page's main frame, or null before its first document.
WebKitFrame* mainFrame(WebKitWebPage* page);

}  // namespace quillet::webextension
