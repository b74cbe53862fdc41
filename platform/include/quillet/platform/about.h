// The application's about window: its name, version and a few lines about it.
#pragma once

#include <string>

namespace quillet::platform {

struct AboutInfo {
  std::string name;
  std::string version;
  std::string comments;  // lines separated by "\n"
  friend bool operator==(const AboutInfo&, const AboutInfo&) = default;
};

}  // namespace quillet::platform
