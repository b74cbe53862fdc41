// Web origins (scheme, host, port) and the rules that decide which origins may
// use the page bridge and the microphone, and which server address is loaded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quillet/url.h"

namespace quillet {

class WebOrigin {
 public:
  // Lower-cases scheme and host (full Unicode) and keeps the port only when it is
  // present, not 0 and not the scheme's default (https 443, http 80).
  WebOrigin(std::string_view scheme, std::string_view host, std::optional<int> port);

  // None when the URL has no scheme or no (or an empty) host.
  static std::optional<WebOrigin> from_url(const Url& url);
  // None when the text is no URL or the URL has no origin.
  static std::optional<WebOrigin> from_string(std::string_view text);

  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  std::optional<int> port() const { return port_; }

  // "scheme://host" and ":port" when a port is present; no trailing "/".
  std::string description() const;

  // The host is "localhost", "127.0.0.1", "[::1]" or "::1".
  bool is_loopback() const;

  friend bool operator==(const WebOrigin&, const WebOrigin&) = default;

 private:
  std::string scheme_;
  std::string host_;
  std::optional<int> port_;
};

class OriginRules {
 public:
  OriginRules(WebOrigin app_origin, bool allow_development)
      : app_origin(std::move(app_origin)), allow_development(allow_development) {}

  // The origin of the server address that the application loads.
  const WebOrigin app_origin;
  // Whether plain http on "localhost" or "127.0.0.1" is trusted as well.
  const bool allow_development;

  // https on the production host of the web notes application (a build setting).
  static const WebOrigin& production();

  // The address to load: the production root unless development is allowed and
  // `requested` is plain http on a loopback host, whose root is answered then.
  static Url server_url(std::optional<std::string_view> requested, bool allow_development);

  // Only the main frame, of the production origin or (with development allowed)
  // of plain http on localhost or 127.0.0.1, may use the bridge.
  bool bridge_allowed(const WebOrigin& origin, bool is_main_frame) const;

  // The asking origin must be the main frame's own and pass the bridge rule.
  bool media_capture_allowed(const WebOrigin& origin, const WebOrigin& frame_origin, bool is_main_frame) const;
};

}  // namespace quillet
