// Permission to record the system audio.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quillet::audiokit {

// Linux asks no permission to record what the sound server plays: the status is always
// authorized and a request is granted at once.
class AudioCapturePermission {
 public:
  enum class Status { authorized, denied, unknown };

  static Status status();
  // Calls `completion` with true (capture may go on) before returning.
  static void request(const std::function<void(bool)>& completion);
  // There is no settings pane for it: does nothing.
  static void openSystemSettings();

  static std::string rawValue(Status status);
  // Exactly "authorized", "denied" or "unknown" (case-sensitive); nothing otherwise.
  static std::optional<Status> fromRawValue(const std::string& raw);
};

}  // namespace quillet::audiokit
