// What happens to each navigation in a web view: it stays, goes to the system's
// default handler, or is dropped.
#pragma once

#include <optional>
#include <string_view>

#include "quillet/url.h"
#include "quillet/web_origin.h"

namespace quillet {

enum class NavigationDecision { allow = 0, open_externally = 1, cancel = 2 };

// What happens to a page's request for a new window (a link or form with another target,
// window.open): the application opens no window of its own.
enum class NewWindowDecision { load_in_view = 0, open_externally = 1, drop = 2 };

// What is known of the start of a navigation.
struct NavigationStart {
  // The origin of the frame that started it; none where the web engine does not say.
  std::optional<WebOrigin> initiator;
  // The window's main frame shows a page of the application's origin; false while it
  // shows nothing else yet (a new window's first, empty document).
  bool app_page_shown = false;
  // A frame of another origin than the address's started it, or the request passed through
  // another origin on its way, and the engine does not name the frame's origin.
  bool by_another_origin = false;
};

struct NavigationPolicy {
  // The decision for a navigation to `url` in the main frame or a subframe of a page whose
  // trusted origin is `app_origin`.
  //
  // A page of `app_origin` replaces the main frame unless a frame of another origin started the
  // navigation: such a frame never reloads or replaces the application's page in place.
  //
  // A local document (about:, blob:, data:, javascript:, filesystem:) replaces the main frame
  // only when a frame of `app_origin` started the navigation; a blob address must moreover have
  // been made by a page of `app_origin`. Where the initiator is not known, a blob address's
  // maker stands in for it, and any other local document is refused once the main frame shows
  // the application's page.
  static NavigationDecision decide(const Url& url, bool is_main_frame, const WebOrigin& app_origin,
                                   const NavigationStart& start);

  // What the request for the document at `url` says of its start: `fetch_site` is its
  // Sec-Fetch-Site header, which the engine alone sets ("none": the user or the application
  // itself; "same-origin": a frame of the address's origin, over addresses of that origin only;
  // "same-site", "cross-site": another), and `referrer` its Referer header, which names the
  // starting frame's origin unless that frame left it out. Anything else says nothing.
  static NavigationStart start_of_request(const Url& url, std::string_view fetch_site, std::string_view referrer,
                                          bool app_page_shown);

  // What the request for a new window says of its start: `referrer` is its Referer header,
  // which the engine sets from the frame that asked (its address or origin, as that frame's
  // referrer policy allows). Without one, nobody is named.
  static NavigationStart start_of_new_window(std::string_view referrer, bool app_page_shown);

  // The decision for a page's request to open `url` in a new window. Only a frame of
  // `app_origin` brings an address of `app_origin` into the view, in place of the page there:
  // another frame's request, or one whose frame nobody names, goes to the system like every
  // other address it may be handed; anything else is dropped.
  static NewWindowDecision decide_new_window(const Url& url, const WebOrigin& app_origin,
                                             const NavigationStart& start);

  // The scheme is http, https, mailto, tel, facetime or maps (in any case).
  static bool is_safe_external(const Url& url);

  // What the page may ask to open in the default browser: https with a host.
  static bool is_allowed_open_external(const Url& url);
};

}  // namespace quillet
