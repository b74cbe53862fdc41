// What the parts of the web-process extension share: its setup and how a frame's origin is
// read.
#pragma once

#include <webkit2/webkit-web-extension.h>

#include <string>
#include <vector>

#include "quillet/platform/web_view.h"

namespace quillet::webextension {

struct Extension {
  WebKitWebExtension* extension = nullptr;
  // The private script world in which origins are read and the user's actions watched.
  WebKitScriptWorld* originWorld = nullptr;
  std::vector<platform::MessageHandlerSpec> handlers;
  // Origins whose frames may post and capture; empty: any.
  std::vector<std::string> trustedOrigins;
};

// Made once the extension is set up; null before (and when the setup is unusable).
extern Extension* gExtension;

// Whether frames of `origin` may post to the application.
bool trusts(const std::string& origin);

// The frame's origin as the page's own scripts would read it (`self.origin`), evaluated
// where they cannot interfere: "null" for an opaque origin.
std::string frameOrigin(WebKitFrame* frame);

}  // namespace quillet::webextension
