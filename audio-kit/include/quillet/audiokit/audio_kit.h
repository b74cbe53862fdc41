// The kit's fixed constants and its one process-wide configuration.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillet::audiokit {

namespace HelperInfo {
// The application id the helper server announces to browser pages.
inline constexpr const char* appId = "quillet-audio-helper";
// The application's version (from the build), or "1.0.0" when the build names none.
const std::string& version();
inline constexpr uint16_t defaultPort = 52849;
// All audio the kit delivers: mono, 16000 samples a second, frames of 1600 samples (100 ms).
inline constexpr int sampleRate = 16000;
inline constexpr int frameSamples = 1600;
// The web application's origin, the web site's bare-domain origin and its www origin, in
// that order; lower case, scheme and host only. Set at build time (QUILLET_HELPER_ORIGINS);
// empty unless the build names them, and then no browser origin is allowed by default.
const std::vector<std::string>& builtInOrigins();
}  // namespace HelperInfo

struct AudioKitConfig {
  using PortFunction = std::function<uint16_t()>;
  using OriginCheck = std::function<bool(const std::optional<std::string>& origin)>;

  AudioKitConfig(std::string appName, std::string logSubsystem, std::string logFileName,
                 std::optional<std::string> product, PortFunction port, OriginCheck isOriginAllowed);

  std::string appName;       // shown in user texts and in the capture's stream name
  std::string logSubsystem;  // the system-log identifier of log()
  std::string logFileName;   // the log file's name inside the logs folder
  std::optional<std::string> product;  // added to the helper server's greeting when present
  PortFunction port;                   // asked each time the helper server starts listening
  OriginCheck isOriginAllowed;         // the helper server's check of a browser's Origin header
};

class AudioKit {
 public:
  // The current configuration: until setConfig is called, the kit's own default (the
  // standalone helper's name, log subsystem and log file, port 52849, built-in origins).
  static AudioKitConfig config();
  // Replaces all six fields at once. The host calls it once, early; lines it logged before
  // wait for it and go to the log it names (see log()).
  static void setConfig(AudioKitConfig config);
};

}  // namespace quillet::audiokit
