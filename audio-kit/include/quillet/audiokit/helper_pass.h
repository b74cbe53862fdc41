// Start passes: the signed, single-use proof that a browser page may start system audio.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace quillet::audiokit {

// A pass is "<payload>.<signature>", both base64url: a JSON object {"v": 1, "origin",
// "iat", "nonce"} and a raw 64-byte P-256 ECDSA signature over the payload bytes by one of
// the trusted keys. A pass is valid for 300 seconds either side of "iat" and accepted once.
// No instances: two functions over the process-wide key list and nonce memory.
namespace HelperPass {

struct Verdict {
  enum class Kind { invalid, ok, missing };

  static Verdict invalid(std::string reason) { return {Kind::invalid, std::move(reason)}; }
  static Verdict ok() { return {Kind::ok, {}}; }
  static Verdict missing() { return {Kind::missing, {}}; }

  Kind kind;
  // For invalid: "malformed", "signature", "payload", "origin", "expired" or "used".
  std::string reason;

  bool operator==(const Verdict&) const = default;
};

// Whether a page of `origin` must present a pass to start capture: always.
bool required(const std::string& origin);

// Checks `pass` for a connection whose Origin header is `origin`, at wall time `now`.
// An accepted pass spends its nonce. Never throws or logs; callable from any thread.
Verdict check(const std::optional<std::string>& pass, const std::string& origin,
              std::chrono::system_clock::time_point now);

}  // namespace HelperPass
}  // namespace quillet::audiokit
