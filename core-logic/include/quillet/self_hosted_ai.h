#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillet/payload.h"
#include "quillet/url.h"

namespace quillet {

// Rules of the relay to a chat-completions server on this machine or the local network:
// the endpoint, which addresses count as local, the request body and its adaptation,
// reading a response, the failure texts and the removal of the key from shown texts.
namespace LocalAI {

inline constexpr std::string_view label = "Self-hosted AI server";
inline constexpr std::int64_t reasoningReserve = 4000;
inline constexpr std::int64_t maxResponseBytes = 4194304;
inline constexpr double maxTimeout = 300.0;

// The relay's error: the complete text shown to the user.
struct Failure {
  std::string message;
  Failure() = default;
  explicit Failure(std::string text) : message(std::move(text)) {}
  bool operator==(const Failure&) const = default;
};

enum class Resolution { local, notLocal, unresolved };

// URL-loading error codes, numbered as the platform's URL loading system numbers them.
// The HTTP client maps its own transport errors onto these; any other number is shown.
enum NetworkError : int {
  timedOut = -1001,
  cannotFindHost = -1003,
  cannotConnectToHost = -1004,
  networkConnectionLost = -1005,
  dnsLookupFailed = -1006,
  notConnectedToInternet = -1009,
  appTransportSecurityRequiresSecureConnection = -1022,
  secureConnectionFailed = -1200,
  serverCertificateHasBadDate = -1201,
  serverCertificateUntrusted = -1202,
  serverCertificateHasUnknownRoot = -1203,
  serverCertificateNotYetValid = -1204,
  clientCertificateRejected = -1205,
  clientCertificateRequired = -1206,
};

// The chat-completions URL for the base URL that the user typed, or none.
std::optional<Url> endpoint(std::string_view base);

// The one name a connection to `host` (a URL's host as written) goes to, as the transfer
// library turns it: percent escapes decoded, a non-ASCII name in its IDNA (punycode) form,
// lower case, without a trailing dot. An IPv6 literal stays in its brackets, its address in
// inet_ntop's form, with its zone ("[fe80::1%25eth0]") kept as written: the zone only picks
// the interface, is 1 to 15 unreserved characters and never counts when the address is
// judged. None when the text is no usable host (a bad escape, a decoded control character,
// colon, bracket or backslash in a name, an IDNA error, a malformed literal or zone).
std::optional<std::string> canonical_host(std::string_view host);

// `url` with its host replaced by `host` (no user, query or fragment: an endpoint).
std::string with_host(const Url& url, std::string_view host);

// Address bytes in network order; a wrong length is never local.
bool is_local_ipv4(const std::vector<std::uint8_t>& address);
bool is_local_ipv6(const std::vector<std::uint8_t>& address);
// None when the text is no IPv4 or IPv6 literal ("[...]" and a "%zone" allowed).
std::optional<bool> is_local_literal(std::string_view text);

// One address of a name lookup.
struct ResolvedAddress {
  enum class Family { ipv4, ipv6, other };
  Family family = Family::other;
  std::vector<std::uint8_t> bytes;
};
// Looks a name up: the addresses in the resolver's order, or none when the lookup failed.
using Resolver = std::function<std::optional<std::vector<ResolvedAddress>>(const std::string& host)>;

// The system resolver: getaddrinfo, any family, stream sockets. Blocks.
std::optional<std::vector<ResolvedAddress>> system_lookup(const std::string& host);

// Local when every address the host stands for is local. Literals are judged without a
// lookup. Blocks while the name is looked up.
Resolution resolve(std::string_view host, const Resolver& lookup = system_lookup);

// One completion's request body, adapted in place between attempts.
struct ChatRequest {
  Object body;

  ChatRequest(std::string_view model, std::string_view prompt, std::int64_t maxTokens);
  // The body as compact UTF-8 JSON.
  std::string json() const;
  // Adapts the body to a server that refused it; true when it changed and is worth
  // sending again.
  bool adapt(int status, std::string_view response);
};

struct ErrorDetail {
  std::string message;
  std::string code;
};
ErrorDetail error_detail(std::string_view body);

// The answer text, or the failure to show.
using Answer = std::variant<std::string, Failure>;
Answer answer(int status, std::string_view body, const Url& endpoint,
              std::optional<std::string_view> key);

// The text as it may be shown: the key hidden, white space and controls folded to single
// spaces, trimmed, at most 300 characters.
std::string clean(std::string_view text, std::optional<std::string_view> key);

Failure not_local(std::string_view host);
Failure unresolved(std::string_view host);
Failure redirected();
Failure too_large();
Failure network_failure(int code, const Url& url);
Failure no_endpoint(const Url& endpoint);
Failure http_failure(int status, std::string_view message, std::string_view code,
                    std::optional<std::string_view> key);

}  // namespace LocalAI
}  // namespace quillet
