#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "quillet/url.h"
#include "quillet/web_origin.h"

namespace quillet {

// The checks that guard a provider sign-in: the start address must be the web
// application's own single-sign-on start for a known provider, and the address the
// sign-in comes back on must be a return of the application's own URL scheme.
namespace ProviderSignIn {

inline constexpr std::string_view callbackScheme = "quillet";
inline constexpr std::array<std::string_view, 3> providers{"apple", "google", "microsoft"};

// The parsed start address when every check passes, else none.
std::optional<Url> start_url(std::string_view text, std::string_view provider,
                            const WebOrigin& appOrigin);

// True for "quillet://sign-in?..." (any letter case of scheme and host), at most 1024
// characters long.
bool is_return(const Url& url);

}  // namespace ProviderSignIn
}  // namespace quillet
