// The user's folders, after the XDG base directory rules.
#pragma once

#include <filesystem>

namespace quillet::platform {

// Where the application keeps its logs: $XDG_STATE_HOME/Quillet, else
// $HOME/.local/state/Quillet. Empty when neither variable is set.
std::filesystem::path logsFolder();

}  // namespace quillet::platform
