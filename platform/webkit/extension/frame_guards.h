// What the extension adds to every frame besides the message handlers.
#pragma once

#include <webkit2/webkit-web-extension.h>

namespace quillet::webextension {

// Before the frame's own scripts run: the microphone (getUserMedia, getDisplayMedia) is
// refused, with NotAllowedError, to every frame but a main frame of a trusted origin; a
// subframe of another origin than the main frame's cannot move through the session history
// (its history.back(), forward() and go(n) do nothing); and each trusted click or key press in the frame tells the application which frame the user
// acted in (a file chooser opens only on the user's action in the frame that asks).
void guardFrame(WebKitScriptWorld* pageWorld, WebKitWebPage* page, WebKitFrame* frame);

}  // namespace quillet::webextension
