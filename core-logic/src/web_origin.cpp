/*
 * Reduces URLs to a lower-case scheme, host and non-default port, then decides by comparing these
 * origins. The production origin, fixed by the build, is always accepted as a server; plain http
 * on the local machine is accepted only when development is allowed. The media capture rule builds
 * on the bridge rule, so tightening the latter tightens both.
 */
#include "quillet/web_origin.h"

#include "quillet/text.h"

#ifndef QUILLET_PRODUCTION_HOST
#error "QUILLET_PRODUCTION_HOST is set by the build"
#endif

namespace quillet {

namespace {

std::optional<int> default_port(std::string_view scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return std::nullopt;
}

// Narrower than is_loopback: the port is free, but "[::1]" does not count.
bool development_host(const WebOrigin& origin) {
  return origin.scheme() == "http" && (origin.host() == "localhost" || origin.host() == "127.0.0.1");
}

// The host set by the build must form a parseable URL, because the result is dereferenced
// unchecked.
Url production_root() { return *Url::parse("https://" + OriginRules::production().host() + "/"); }

}  // namespace

WebOrigin::WebOrigin(std::string_view scheme, std::string_view host, std::optional<int> port)
    : scheme_(to_lower(scheme)), host_(to_lower(host)) {
  // Compares with the lowered scheme_, so "HTTPS" with 443 stores no port and equals "https"
  // without one. Port 0 also counts as none.
  if (port && *port != 0 && port != default_port(scheme_)) port_ = port;
}

std::optional<WebOrigin> WebOrigin::from_url(const Url& url) {
  if (!url.scheme() || !url.host() || url.host()->empty()) return std::nullopt;
  std::optional<int> port;
  if (url.port()) port = *url.port();
  return WebOrigin(*url.scheme(), *url.host(), port);
}

std::optional<WebOrigin> WebOrigin::from_string(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return std::nullopt;
  return from_url(*url);
}

std::string WebOrigin::description() const {
  std::string out = scheme_ + "://" + host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

bool WebOrigin::is_loopback() const {
  return host_ == "localhost" || host_ == "127.0.0.1" || host_ == "[::1]" || host_ == "::1";
}

const WebOrigin& OriginRules::production() {
  static const WebOrigin origin("https", QUILLET_PRODUCTION_HOST, std::nullopt);
  return origin;
}

Url OriginRules::server_url(std::optional<std::string_view> requested, bool allow_development) {
  if (!requested || !allow_development) return production_root();
  auto origin = WebOrigin::from_string(*requested);
  if (!origin || *origin == production()) return production_root();
  if (origin->scheme() == "http" && origin->is_loopback()) {
    // Hosts keep their brackets, so the development root always reads back.
    if (auto root = Url::parse(origin->description() + "/")) return *root;
  }
  return production_root();
}

bool OriginRules::bridge_allowed(const WebOrigin& origin, bool is_main_frame) const {
  if (!is_main_frame) return false;
  if (origin == production()) return true;
  return allow_development && development_host(origin);
}

bool OriginRules::media_capture_allowed(const WebOrigin& origin, const WebOrigin& frame_origin,
                                        bool is_main_frame) const {
  // Two allowed origins that differ are still refused, such as a localhost page with a production
  // frame.
  return origin == frame_origin && bridge_allowed(origin, is_main_frame);
}

}  // namespace quillet
