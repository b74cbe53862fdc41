#include "quillet/navigation_policy.h"

#include "quillet/text.h"

namespace quillet {

namespace {
constexpr std::string_view kSafeExternalSchemes[] = {"http", "https", "mailto", "tel", "facetime", "maps"};
}  // namespace

NavigationDecision NavigationPolicy::decide(const Url& url, bool is_main_frame, const WebOrigin& app_origin) {
  if (!url.scheme()) return NavigationDecision::cancel;
  const std::string scheme = to_lower(*url.scheme());
  if (scheme == "about") {
    const bool blank = url.text() == "about:blank" || url.text() == "about:srcdoc";
    return blank ? NavigationDecision::allow : NavigationDecision::cancel;
  }
  if (scheme == "blob" || scheme == "data") return NavigationDecision::allow;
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
