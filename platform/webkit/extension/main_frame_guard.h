// Keeps an about: document out of a main frame that shows a page of a trusted origin.
#pragma once

#include <webkit2/webkit-web-extension.h>

namespace quillet::webextension {

// Called with each new document of a page's main frame, before its scripts run.
//
// The application process learns neither which frame an about: navigation is for nor which
// frame started it, and such a document has no response it could refuse. Here the page's
// address changes the moment its main frame starts loading another document, while the
// frame still holds the current one: when that document is of a trusted origin and the new
// address is an about: one, the frame's loads are stopped there (the page's requests in flight
// among them) and the view is told the address it refused (and, once the page's address
// changes again, that there is none). A refused address stays the page's address, so a second
// load of it would go unnoticed here; the view refuses those itself, and the message reaches
// it before the policy question of any later load.
void guardMainFrame(WebKitWebPage* page, WebKitFrame* frame);

}  // namespace quillet::webextension
