// What a start that cannot go on tells the user: a line on standard error, and, where there
// is a display, the same reason in an alert (a start from the desktop's menu has no terminal).
#pragma once

#include <filesystem>
#include <string>

#include "quillet/platform/alerts.h"

namespace quillet {

struct StartProblem {
  std::string line;  // for standard error, with its line feed
  platform::Alert alert;
};

// Another copy runs on the same settings and could not be brought forward (there is no
// session bus to ask it): this start ends without touching them.
std::string alreadyRunningText();

// The application's folder `folder` (empty when not even its place is known) could not be
// made, for `reason`.
StartProblem folderProblem(const std::filesystem::path& folder, const std::string& reason);

}  // namespace quillet
