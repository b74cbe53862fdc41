/*
 * Decides which addresses may start a sign-in with a provider and which count as the return from
 * it. start_url ties the address to the app's own origin, the provider's exact path and two query
 * items, then hands back the parsed URL. is_return looks at the scheme, the host, the presence of
 * a query and the length, and leaves the query's contents unread.
 */
#include "quillet/sign_in_rules.h"

#include <algorithm>
#include <string>

#include "quillet/graphemes.h"
#include "quillet/text.h"

namespace quillet::ProviderSignIn {
namespace {

constexpr std::size_t kChallengeLength = 43;  // 32 bytes in unpadded base64url
constexpr std::size_t kMaxReturnLength = 1024;

}  // namespace

std::optional<Url> start_url(std::string_view text, std::string_view provider,
                            const WebOrigin& appOrigin) {
  // Matched exactly, so "Google" is refused. Only a listed name gets into the path compared below.
  if (std::find(providers.begin(), providers.end(), provider) == providers.end()) {
    return std::nullopt;
  }
  auto url = Url::parse(text);
  if (!url) return std::nullopt;
  const auto origin = WebOrigin::from_url(*url);
  if (!origin || !(*origin == appOrigin)) return std::nullopt;
  if (url->path() != "/api/v1/auth/sso/" + std::string(provider) + "/start") return std::nullopt;
  if (url->user() || url->password() || url->fragment()) return std::nullopt;
  const auto items = url->query_items();
  if (!items) return std::nullopt;
  // One matching item is enough: "client=web&client=app" passes.
  const bool fromApp = std::any_of(items->begin(), items->end(), [](const QueryItem& item) {
    return item.name == "client" && item.value == "app";
  });
  const bool challenged = std::any_of(items->begin(), items->end(), [](const QueryItem& item) {
    // An item written without "=" has no value, so that is tested before the length.
    return item.name == "challenge" && item.value && grapheme_count(*item.value) == kChallengeLength;
  });
  if (!fromApp || !challenged) return std::nullopt;
  return url;
}

bool is_return(const Url& url) {
  if (!url.scheme() || to_lower(*url.scheme()) != callbackScheme) return false;
  if (!url.host() || to_lower(*url.host()) != "sign-in") return false;
  // A query that is present but empty is enough.
  if (!url.query()) return false;
  return graphemes_at_most(url.text(), kMaxReturnLength);
}

}  // namespace quillet::ProviderSignIn
