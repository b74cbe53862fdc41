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

// A frame of a page, held weakly by what the extension makes for it.
class FrameRef {
 public:
  FrameRef(WebKitWebPage* page, WebKitFrame* frame) : pageId_(webkit_web_page_get_id(page)) {
    g_weak_ref_init(&frame_, frame);
  }
  ~FrameRef() { g_weak_ref_clear(&frame_); }
  // A GDestroyNotify for a FrameRef made with new.
  static void destroy(gpointer ref) { delete static_cast<FrameRef*>(ref); }
  FrameRef(const FrameRef&) = delete;
  FrameRef& operator=(const FrameRef&) = delete;

  // A new reference to the frame, or null once it is gone.
  WebKitFrame* frame() { return WEBKIT_FRAME(g_weak_ref_get(&frame_)); }
  // The frame's page, or null once it is gone.
  WebKitWebPage* page() const { return webkit_web_extension_get_page(gExtension->extension, pageId_); }
  guint64 pageId() const { return pageId_; }

 private:
  guint64 pageId_;
  GWeakRef frame_;
};

// Whether frames of `origin` may post to the application.
bool trusts(const std::string& origin);

// The frame's origin as the page's own scripts would read it (`self.origin`), evaluated
// where they cannot interfere: "null" for an opaque origin.
std::string frameOrigin(WebKitFrame* frame);

// Evaluates `source` (a function expression) in `context` and calls it with a native
// function without arguments that returns `returns` from `callback`, called with a new
// FrameRef of `frame` (which the function owns).
void callWithFrameFunction(JSCContext* context, const char* source, GCallback callback, GType returns,
                           WebKitWebPage* page, WebKitFrame* frame);

// Evaluates `source` in the frame's document in the extension's private world, where the page
// can neither see nor replace what it uses.
void evaluateInPrivateWorld(WebKitFrame* frame, const char* source);

}  // namespace quillet::webextension
