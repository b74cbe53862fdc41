// Small helpers shared by the PulseAudio backends.
#pragma once

#include <pulse/error.h>
#include <pulse/proplist.h>

#include <string>

namespace quillet::platform::pulse {

// A PulseAudio error code as it appears in our messages: 'Connection refused' (6).
inline std::string describeError(int err) {
  const char* text = pa_strerror(err);
  return "'" + std::string(text ? text : "?") + "' (" + std::to_string(err) + ")";
}

inline std::string property(const pa_proplist* list, const char* key) {
  const char* value = list ? pa_proplist_gets(list, key) : nullptr;
  return value ? value : "";
}

inline const char* serverOrNull(const std::string& server) { return server.empty() ? nullptr : server.c_str(); }

}  // namespace quillet::platform::pulse
