// What happens to each navigation in a web view: it stays, goes to the system's
// default handler, or is dropped.
#pragma once

#include "quillet/url.h"
#include "quillet/web_origin.h"

namespace quillet {

enum class NavigationDecision { allow = 0, open_externally = 1, cancel = 2 };

struct NavigationPolicy {
  // The decision for a navigation to `url` in the main frame or a subframe of a
  // page whose trusted origin is `app_origin`. A blob address stays in the main frame
  // only when the page that made it is of `app_origin`.
  static NavigationDecision decide(const Url& url, bool is_main_frame, const WebOrigin& app_origin);

  // The scheme is http, https, mailto, tel, facetime or maps (in any case).
  static bool is_safe_external(const Url& url);

  // What the page may ask to open in the default browser: https with a host.
  static bool is_allowed_open_external(const Url& url);
};

}  // namespace quillet
