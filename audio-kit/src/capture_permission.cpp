#include "quillet/audiokit/capture_permission.h"

namespace quillet::audiokit {

// PulseAudio lets any client of the user's session record a sink's monitor: there is no
// permission to read, ask for or open settings for.
AudioCapturePermission::Status AudioCapturePermission::status() { return Status::authorized; }

void AudioCapturePermission::request(const std::function<void(bool)>& completion) {
  if (completion) completion(true);
}

void AudioCapturePermission::openSystemSettings() {}

std::string AudioCapturePermission::rawValue(Status status) {
  switch (status) {
    case Status::authorized:
      return "authorized";
    case Status::denied:
      return "denied";
    case Status::unknown:
      break;
  }
  return "unknown";
}

std::optional<AudioCapturePermission::Status> AudioCapturePermission::fromRawValue(const std::string& raw) {
  for (Status s : {Status::authorized, Status::denied, Status::unknown})
    if (rawValue(s) == raw) return s;
  return std::nullopt;
}

}  // namespace quillet::audiokit
