#include "quillet/navigation_policy.h"

#include "quillet/text.h"

namespace quillet {

namespace {
constexpr std::string_view kSafeExternalSchemes[] = {"http", "https", "mailto", "tel", "facetime", "maps"};

// A blob address names the origin of the document that made it: "blob:https://host:port/uuid".
// That origin is the one of the URL inside, the address's path. A page makes its addresses from
// its own origin alone, so an inner URL with user information (or none at all, "blob:null/...",
// or another blob address) names no origin here.
std::optional<WebOrigin> blob_creator(const Url& blob) {
  auto inner = Url::parse(blob.path());
  if (!inner || inner->user()) return std::nullopt;
  return WebOrigin::from_url(*inner);
}
}  // namespace

NavigationDecision NavigationPolicy::decide(const Url& url, bool is_main_frame, const WebOrigin& app_origin) {
  if (!url.scheme()) return NavigationDecision::cancel;
  const std::string scheme = to_lower(*url.scheme());
  if (scheme == "about") {
    const bool blank = url.text() == "about:blank" || url.text() == "about:srcdoc";
    return blank ? NavigationDecision::allow : NavigationDecision::cancel;
  }
  if (scheme == "blob") {
    // Another site's page made from a blob would stand in for the application's own page in
    // its window; in a subframe it is that site's business.
    if (!is_main_frame) return NavigationDecision::allow;
    auto creator = blob_creator(url);
    return creator && *creator == app_origin ? NavigationDecision::allow : NavigationDecision::cancel;
  }
  if (scheme == "data") return NavigationDecision::allow;
  if (scheme == "http" || scheme == "https") {
    auto origin = WebOrigin::from_url(url);
    if (origin && *origin == app_origin) return NavigationDecision::allow;
    return is_main_frame ? NavigationDecision::open_externally : NavigationDecision::allow;
  }
  // The safe schemes left after http and https: mailto, tel, facetime, maps.
  return is_safe_external(url) ? NavigationDecision::open_externally : NavigationDecision::cancel;
}

bool NavigationPolicy::is_safe_external(const Url& url) {
  if (!url.scheme()) return false;
  const std::string scheme = to_lower(*url.scheme());
  for (std::string_view safe : kSafeExternalSchemes) {
    if (scheme == safe) return true;
  }
  return false;
}

bool NavigationPolicy::is_allowed_open_external(const Url& url) {
  if (!url.scheme()) return false;
  return to_lower(*url.scheme()) == "https" && url.host() && !url.host()->empty();
}

}  // namespace quillet
