/*
 * Completes the address of a chat server, decides whether a host is on a local network, and builds
 * the JSON request. endpoint() checks a base address and adds the chat path. canonical_host()
 * brings a host to a single spelling, which with_host() can put back into a URL. resolve() calls a
 * host local only if all its IPv4 and IPv6 addresses are, and what cannot be read or looked up
 * gives nullopt or unresolved rather than a guess. ChatRequest keeps the body, and adapt() changes
 * it after a refusal so that it can be sent again.
 */
#include "quillet/self_hosted_ai.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <unicode/uidna.h>

#include <cstring>
#include <limits>
#include <memory>

#include "quillet/text.h"

namespace quillet::LocalAI {
namespace {

constexpr std::string_view kChatPath = "/chat/completions";

void drop_trailing_slashes(std::string& text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
}

// Only the text is folded to lower case, so the tail must be given in lower case.
bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view tail) {
  if (text.size() < tail.size()) return false;
  const std::string_view end = text.substr(text.size() - tail.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char c = end[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != tail[i]) return false;
  }
  return true;
}

// The longest interface name the kernel takes (IFNAMSIZ less its terminating zero).
constexpr std::size_t kMaxZoneLength = 15;

// "[address]" or "[address%25zone]" (RFC 6874) in one form: the address as inet_ntop writes
// it, and the zone, which only picks the interface that a link-local address is reached on,
// kept as written (interface names are case-sensitive). The zone is 1 to 15 unreserved
// characters and nothing else: no escape, so the transfer library reads the same name, and
// nothing that could end the brackets or start another part of the URL.
std::optional<std::string> canonical_ipv6_literal(std::string_view host) {
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return std::nullopt;
  std::string_view address = host.substr(1, host.size() - 2);
  std::string_view zone;
  if (const auto percent = address.find('%'); percent != std::string_view::npos) {
    // The percent sign must itself be escaped: "[fe80::1%25en0]" is read, "[fe80::1%en0]" is
    // refused.
    if (address.substr(percent, 3) != "%25") return std::nullopt;
    zone = address.substr(percent + 3);
    address = address.substr(0, percent);
    if (zone.empty() || zone.size() > kMaxZoneLength) return std::nullopt;
    for (char c : zone) {
      const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                              c == '-' || c == '.' || c == '_' || c == '~';
      if (!unreserved) return std::nullopt;
    }
  }
  const std::string text(address);
  in6_addr bytes{};
  // inet_pton stops at a zero byte, so without the first test it would accept the part before it
  // and ignore the rest.
  if (text.find('\0') != std::string::npos || ::inet_pton(AF_INET6, text.c_str(), &bytes) != 1) return std::nullopt;
  char written[INET6_ADDRSTRLEN] = {};
  // Different spellings of an address meet here: "[FE80:0:0::1%25en0]" becomes "[fe80::1%25en0]".
  if (!::inet_ntop(AF_INET6, &bytes, written, sizeof written)) return std::nullopt;
  std::string out = "[" + std::string(written);
  if (!zone.empty()) out += "%25" + std::string(zone);
  return out + "]";
}

}  // namespace

std::optional<Url> endpoint(std::string_view base) {
  std::string text(trim_whitespace(base));
  drop_trailing_slashes(text);
  if (ends_with_ignoring_ascii_case(text, kChatPath)) {
    text.resize(text.size() - kChatPath.size());
    drop_trailing_slashes(text);
  }
  const auto url = Url::parse(text);
  if (!url || !url->scheme()) return std::nullopt;
  const std::string scheme = to_lower(*url->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (!url->host() || url->host()->empty()) return std::nullopt;
  // The path is added to the end of the text, so after a query or a fragment it would become part
  // of that instead. Sign-in data in the address is refused too.
  if (url->user() || url->password() || url->query() || url->fragment()) return std::nullopt;
  // Parsed again, so the result describes the full address and can still be nullopt.
  return Url::parse(text + std::string(kChatPath));
}

std::optional<std::string> canonical_host(std::string_view host) {
  if (host.empty()) return std::nullopt;
  if (host.front() == '[') return canonical_ipv6_literal(host);
  // Percent escapes decoded, as the transfer library decodes a URL's host.
  std::optional<std::string> decoded = percent_decode(host);
  if (!decoded) return std::nullopt;
  std::string text = std::move(*decoded);
  bool ascii = true;
  for (unsigned char c : text) {
    // The test runs on decoded bytes, so "%2F" is caught as a slash. A percent sign that remains,
    // as from "%2541", is refused because a second decoding would change the name. Spaces and
    // control characters fall under 0x21.
    if (c < 0x21 || c == 0x7f || c == '/' || c == '%' || c == '@' || c == '?' || c == '#' || c == '\\') {
      return std::nullopt;
    }
    // A decoded colon or bracket would move the port or turn the name into an address.
    if (c == ':' || c == '[' || c == ']') return std::nullopt;
    ascii = ascii && c < 0x80;
  }
  if (!ascii) {
    UErrorCode status = U_ZERO_ERROR;
    // The nontransitional form keeps letters such as the German sharp s apart from "ss", so the
    // two spellings stay different hosts.
    std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna(uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII, &status),
                                                 uidna_close);
    if (U_FAILURE(status)) return std::nullopt;
    char out[512];
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToASCII_UTF8(idna.get(), text.data(), static_cast<int32_t>(text.size()), out,
                                                  static_cast<int32_t>(sizeof out), &info, &status);
    // Faults in the name itself are reported in info.errors while status still reads as success,
    // so both are checked. A result that fills the buffer is refused as well.
    if (U_FAILURE(status) || info.errors != 0 || length <= 0 || length >= static_cast<int32_t>(sizeof out)) {
      return std::nullopt;
    }
    text.assign(out, static_cast<std::size_t>(length));
  }
  text = to_lower(text);
  // One final dot only marks the DNS root, so "nas.local." and "nas.local" become the same. A
  // second dot means an empty label and is refused.
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (text.empty() || text.back() == '.') return std::nullopt;
  return text;
}

// The host goes in as given, so an IPv6 address must already have its brackets. Only scheme, port
// and path are taken from the URL; user, password, query and fragment are left out.
std::string with_host(const Url& url, std::string_view host) {
  std::string text = std::string(url.scheme().value_or("http")) + "://" + std::string(host);
  if (url.port()) text += ":" + std::to_string(*url.port());
  text += url.path();
  return text;
}

bool is_local_ipv4(const std::vector<std::uint8_t>& a) {
  if (a.size() != 4) return false;
  switch (a[0]) {
    case 10:
    case 127:
      return true;
    case 100:
      return a[1] >= 64 && a[1] <= 127;
    case 169:
      return a[1] == 254;
    case 172:
      return a[1] >= 16 && a[1] <= 31;
    case 192:
      return a[1] == 168;
    default:
      return false;
  }
}

bool is_local_ipv6(const std::vector<std::uint8_t>& a) {
  if (a.size() != 16) return false;
  // A first byte other than 0 settles the matter: only unique local addresses (fc and fd) and
  // link-local ones (fe80 to febf) pass. The forms tested below all begin with zeros.
  if (a[0] != 0) return a[0] == 0xfc || a[0] == 0xfd || (a[0] == 0xfe && a[1] >= 0x80 && a[1] <= 0xbf);
  auto zeroUpTo = [&](std::size_t end) {
    for (std::size_t i = 0; i < end; ++i) {
      if (a[i] != 0) return false;
    }
    return true;
  };
  if (zeroUpTo(15) && a[15] == 1) return true;
  if (zeroUpTo(10) && a[10] == 0xff && a[11] == 0xff) {
    return is_local_ipv4(std::vector<std::uint8_t>(a.begin() + 12, a.end()));
  }
  return false;
}

// Three answers: local, not local, or nullopt if the text is no address at all and has to be
// looked up as a name.
std::optional<bool> is_local_literal(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  // The zone names an interface and has no part in the decision, so "[fe80::1%25en0]" is judged as
  // fe80::1.
  if (const auto zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
  const std::string address(text);
  if (address.find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::uint8_t> v4(4);
  // inet_pton takes only four decimal parts, so a short form such as "127.1" is not a literal
  // here.
  if (::inet_pton(AF_INET, address.c_str(), v4.data()) == 1) return is_local_ipv4(v4);
  std::vector<std::uint8_t> v6(16);
  if (::inet_pton(AF_INET6, address.c_str(), v6.data()) == 1) return is_local_ipv6(v6);
  return std::nullopt;
}

std::optional<std::vector<ResolvedAddress>> system_lookup(const std::string& host) {
  if (host.empty() || host.find('\0') != std::string::npos) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type avoids getting an address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  // Frees the list on leaving the function, also if adding to the vector throws.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  std::vector<ResolvedAddress> out;
  for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    ResolvedAddress address;
    if (ai->ai_family == AF_INET && ai->ai_addr) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      // The socket structure holds the address in network order, so b[0] is the first number as
      // written, which the range checks rely on.
      const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
      address = {ResolvedAddress::Family::ipv4, {b, b + 4}};
    } else if (ai->ai_family == AF_INET6 && ai->ai_addr) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
      address = {ResolvedAddress::Family::ipv6, {b, b + 16}};
    }
    // An entry of another family is added too, without address bytes.
    out.push_back(std::move(address));
  }
  return out;
}

Resolution resolve(std::string_view host, const Resolver& lookup) {
  // An address literal is judged directly and never reaches the lookup.
  if (const auto literal = is_local_literal(host)) {
    return *literal ? Resolution::local : Resolution::notLocal;
  }
  // An empty resolver counts as a failed lookup.
  const auto addresses = lookup ? lookup(std::string(host)) : std::nullopt;
  if (!addresses || addresses->empty()) return Resolution::unresolved;
  bool seen = false;
  for (const ResolvedAddress& address : *addresses) {
    bool local;
    if (address.family == ResolvedAddress::Family::ipv4) {
      local = is_local_ipv4(address.bytes);
    } else if (address.family == ResolvedAddress::Family::ipv6) {
      local = is_local_ipv6(address.bytes);
    } else {
      continue;
    }
    if (!local) return Resolution::notLocal;
    seen = true;
  }
  // If the loop skipped all entries, nothing is known about the host, so it must not pass as
  // local.
  return seen ? Resolution::local : Resolution::unresolved;
}

ChatRequest::ChatRequest(std::string_view model, std::string_view prompt, std::int64_t maxTokens) {
  // The limit plus the reserve saturates rather than wrapping around.
  const std::int64_t limit = maxTokens > std::numeric_limits<std::int64_t>::max() - reasoningReserve
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : maxTokens + reasoningReserve;
  // The prompt travels as a single user message, and the limit is the saturated sum from above.
  // adapt() later finds the last two fields by these names.
  body = Object{{"model", std::string(model)},
                {"messages", Array{Object{{"role", "user"}, {"content", std::string(prompt)}}}},
                {"max_tokens", limit},
                {"reasoning_effort", "none"}};
}

std::string ChatRequest::json() const { return to_json_text(body); }

// True means that the body was changed and the request can be tried again. Each true result
// removes max_tokens or reasoning_effort, and neither is put back, so after two changes at most
// the answer is false and a retry loop ends.
bool ChatRequest::adapt(int status, std::string_view response) {
  if (status != 400 && status != 422) return false;
  if (auto tokens = body.find("max_tokens"); tokens != body.end()) {
    // The limit is renamed only if the server's message names it; otherwise reasoning_effort is
    // the next field to go.
    if (error_detail(response).message.find("max_tokens") != std::string::npos) {
      // The value is moved out before the erase, which would destroy it, so the limit stays the
      // same under its new name.
      Value value = std::move(tokens->second);
      body.erase(tokens);
      body["max_completion_tokens"] = std::move(value);
      return true;
    }
  }
  return body.erase("reasoning_effort") > 0;
}

}  // namespace quillet::LocalAI
