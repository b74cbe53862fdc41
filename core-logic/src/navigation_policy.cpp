#include "quillet/navigation_policy.h"

#include <algorithm>
#include <iterator>

#include "quillet/text.h"

namespace quillet {

namespace {
constexpr std::string_view kSafeExternalSchemes[] = {"http", "https", "mailto", "tel", "facetime", "maps"};
// Schemes whose documents are made in the browser itself rather than fetched from a site.
constexpr std::string_view kLocalSchemes[] = {"about", "blob", "data", "javascript", "filesystem"};

// A blob address names the origin of the document that made it: "blob:https://host:port/uuid".
// That origin is the one of the URL inside, the address's path. A page makes its addresses from
// its own origin alone, so an inner URL with user information (or none at all, "blob:null/...",
// or another blob address) names no origin here.
std::optional<WebOrigin> blob_creator(const Url& blob) {
  auto inner = Url::parse(blob.path());
  if (!inner || inner->user()) return std::nullopt;
  return WebOrigin::from_url(*inner);
}

template <size_t N>
bool listed(const std::string_view (&schemes)[N], std::string_view scheme) {
  return std::ranges::find(schemes, scheme) != std::end(schemes);
}

// Whether the local document `url` may replace the main frame. A page of another site would
// stand in for the application's own page in its window, so the document must come from the
// application: a frame of its origin started the navigation, and a blob was made by its page.
bool app_started(const Url& url, std::string_view scheme, const WebOrigin& app_origin,
                 const NavigationStart& start) {
  if (scheme == "blob") {
    auto creator = blob_creator(url);
    if (!creator || !(*creator == app_origin)) return false;
  }
  if (start.by_another_origin) return false;
  if (start.initiator) return *start.initiator == app_origin;
  // Nobody says who started it. The blob's maker answered above; any other local document
  // carries no origin, so only a window that does not show the application's page yet takes it.
  return scheme == "blob" || !start.app_page_shown;
}
}  // namespace

NavigationDecision NavigationPolicy::decide(const Url& url, bool is_main_frame, const WebOrigin& app_origin,
                                            const NavigationStart& start) {
  if (!url.scheme()) return NavigationDecision::cancel;
  const std::string scheme = to_lower(*url.scheme());
  // In a subframe a local document is the business of whoever made the frame.
  if (listed(kLocalSchemes, scheme) && is_main_frame && !app_started(url, scheme, app_origin, start)) {
    return NavigationDecision::cancel;
  }
  if (scheme == "about") {
    const bool blank = url.text() == "about:blank" || url.text() == "about:srcdoc";
    return blank ? NavigationDecision::allow : NavigationDecision::cancel;
  }
  if (scheme == "blob" || scheme == "data") return NavigationDecision::allow;
  if (scheme == "http" || scheme == "https") {
    auto origin = WebOrigin::from_url(url);
    if (origin && *origin == app_origin) {
      // A frame of another origin may move itself to the application's pages, not the window.
      const bool by_another = start.by_another_origin || (start.initiator && !(*start.initiator == app_origin));
      return is_main_frame && by_another ? NavigationDecision::cancel : NavigationDecision::allow;
    }
    return is_main_frame ? NavigationDecision::open_externally : NavigationDecision::allow;
  }
  // The safe schemes left after http and https: mailto, tel, facetime, maps.
  return is_safe_external(url) ? NavigationDecision::open_externally : NavigationDecision::cancel;
}

NavigationStart NavigationPolicy::start_of_request(const Url& url, std::string_view fetch_site,
                                                   std::string_view referrer, bool app_page_shown) {
  NavigationStart start{std::nullopt, app_page_shown};
  if (fetch_site == "same-origin") {
    start.initiator = WebOrigin::from_url(url);
  } else if (fetch_site == "same-site" || fetch_site == "cross-site") {
    // The frame's own origin where it gave it: the application's page may lead its request
    // through another site (a sign-in that sends it back). A frame that left it out is one
    // of another origin all the same.
    start.initiator = WebOrigin::from_string(referrer);
    start.by_another_origin = !start.initiator;
  }
  return start;
}

NavigationStart NavigationPolicy::start_of_new_window(std::string_view referrer, bool app_page_shown) {
  return NavigationStart{WebOrigin::from_string(referrer), app_page_shown};
}

NewWindowDecision NavigationPolicy::decide_new_window(const Url& url, const WebOrigin& app_origin,
                                                      const NavigationStart& start) {
  auto origin = WebOrigin::from_url(url);
  const bool by_app = start.initiator && *start.initiator == app_origin && !start.by_another_origin;
  if (origin && *origin == app_origin && by_app) return NewWindowDecision::load_in_view;
  return is_safe_external(url) ? NewWindowDecision::open_externally : NewWindowDecision::drop;
}

bool NavigationPolicy::is_safe_external(const Url& url) {
  if (!url.scheme()) return false;
  return listed(kSafeExternalSchemes, to_lower(*url.scheme()));
}

bool NavigationPolicy::is_allowed_open_external(const Url& url) {
  if (!url.scheme()) return false;
  return to_lower(*url.scheme()) == "https" && url.host() && !url.host()->empty();
}

}  // namespace quillet
