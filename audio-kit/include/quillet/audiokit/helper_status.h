// What the helper server reports to its owner.
#pragma once

#include <optional>
#include <string>

namespace quillet::audiokit {

struct ServerState {
  enum class Kind { failed, stopped, listening };

  static ServerState failed(std::string why) { return {Kind::failed, std::move(why)}; }
  static ServerState stopped() { return {Kind::stopped, {}}; }
  static ServerState listening() { return {Kind::listening, {}}; }

  Kind kind = Kind::stopped;
  std::string text;  // why listening failed; empty otherwise

  bool operator==(const ServerState&) const = default;
};

struct HelperStatus {
  ServerState server;                      // the listener's state
  int clients = 0;                         // connections that finished their handshake and are open
  std::optional<std::string> capturingFor;  // origin of the page that receives system audio
  bool permissionDenied = false;           // the recording permission was refused at the last start
  std::optional<std::string> lastError;    // the last capture error shown to a page

  bool operator==(const HelperStatus&) const = default;
};

}  // namespace quillet::audiokit
