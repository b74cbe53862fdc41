#include "quillet/self_hosted_ai.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <limits>
#include <memory>

#include "quillet/text.h"

namespace quillet::LocalAI {
namespace {

constexpr std::string_view kChatPath = "/chat/completions";

void dropTrailingSlashes(std::string& text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
}

bool endsWithIgnoringAsciiCase(std::string_view text, std::string_view tail) {
  if (text.size() < tail.size()) return false;
  const std::string_view end = text.substr(text.size() - tail.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char c = end[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != tail[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<Url> endpoint(std::string_view base) {
  std::string text(trim_whitespace(base));
  dropTrailingSlashes(text);
  if (endsWithIgnoringAsciiCase(text, kChatPath)) {
    text.resize(text.size() - kChatPath.size());
    dropTrailingSlashes(text);
  }
  const auto url = Url::parse(text);
  if (!url || !url->scheme()) return std::nullopt;
  const std::string scheme = to_lower(*url->scheme());
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (!url->host() || url->host()->empty()) return std::nullopt;
  if (url->user() || url->password() || url->query() || url->fragment()) return std::nullopt;
  return Url::parse(text + std::string(kChatPath));
}

bool isLocalIpv4(const std::vector<std::uint8_t>& a) {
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

bool isLocalIpv6(const std::vector<std::uint8_t>& a) {
  if (a.size() != 16) return false;
  if (a[0] != 0) return a[0] == 0xfc || a[0] == 0xfd || (a[0] == 0xfe && a[1] >= 0x80 && a[1] <= 0xbf);
  auto zeroUpTo = [&](std::size_t end) {
    for (std::size_t i = 0; i < end; ++i) {
      if (a[i] != 0) return false;
    }
    return true;
  };
  if (zeroUpTo(15) && a[15] == 1) return true;
  if (zeroUpTo(10) && a[10] == 0xff && a[11] == 0xff) {
    return isLocalIpv4(std::vector<std::uint8_t>(a.begin() + 12, a.end()));
  }
  return false;
}

std::optional<bool> isLocalLiteral(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  if (const auto zone = text.find('%'); zone != std::string_view::npos) text = text.substr(0, zone);
  const std::string address(text);
  if (address.find('\0') != std::string::npos) return std::nullopt;
  std::vector<std::uint8_t> v4(4);
  if (::inet_pton(AF_INET, address.c_str(), v4.data()) == 1) return isLocalIpv4(v4);
  std::vector<std::uint8_t> v6(16);
  if (::inet_pton(AF_INET6, address.c_str(), v6.data()) == 1) return isLocalIpv6(v6);
  return std::nullopt;
}

std::optional<std::vector<ResolvedAddress>> systemLookup(const std::string& host) {
  if (host.empty() || host.find('\0') != std::string::npos) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return std::nullopt;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  std::vector<ResolvedAddress> out;
  for (const addrinfo* ai = list.get(); ai; ai = ai->ai_next) {
    ResolvedAddress address;
    if (ai->ai_family == AF_INET && ai->ai_addr) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
      address = {ResolvedAddress::Family::ipv4, {b, b + 4}};
    } else if (ai->ai_family == AF_INET6 && ai->ai_addr) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
      address = {ResolvedAddress::Family::ipv6, {b, b + 16}};
    }
    out.push_back(std::move(address));
  }
  return out;
}

Resolution resolve(std::string_view host, const Resolver& lookup) {
  if (const auto literal = isLocalLiteral(host)) {
    return *literal ? Resolution::local : Resolution::notLocal;
  }
  const auto addresses = lookup ? lookup(std::string(host)) : std::nullopt;
  if (!addresses || addresses->empty()) return Resolution::unresolved;
  bool seen = false;
  for (const ResolvedAddress& address : *addresses) {
    bool local;
    if (address.family == ResolvedAddress::Family::ipv4) {
      local = isLocalIpv4(address.bytes);
    } else if (address.family == ResolvedAddress::Family::ipv6) {
      local = isLocalIpv6(address.bytes);
    } else {
      continue;
    }
    if (!local) return Resolution::notLocal;
    seen = true;
  }
  return seen ? Resolution::local : Resolution::unresolved;
}

ChatRequest::ChatRequest(std::string_view model, std::string_view prompt, std::int64_t maxTokens) {
  // The limit plus the reserve saturates rather than wrapping around.
  const std::int64_t limit = maxTokens > std::numeric_limits<std::int64_t>::max() - reasoningReserve
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : maxTokens + reasoningReserve;
  body = Object{{"model", std::string(model)},
                {"messages", Array{Object{{"role", "user"}, {"content", std::string(prompt)}}}},
                {"max_tokens", limit},
                {"reasoning_effort", "none"}};
}

std::string ChatRequest::json() const { return to_json_text(body); }

bool ChatRequest::adapt(int status, std::string_view response) {
  if (status != 400 && status != 422) return false;
  if (auto tokens = body.find("max_tokens"); tokens != body.end()) {
    if (errorDetail(response).message.find("max_tokens") != std::string::npos) {
      Value value = std::move(tokens->second);
      body.erase(tokens);
      body["max_completion_tokens"] = std::move(value);
      return true;
    }
  }
  return body.erase("reasoning_effort") > 0;
}

}  // namespace quillet::LocalAI
