// The user's folders, after the XDG base directory rules: each variable counts only when it
// holds an absolute path, else the folder under $HOME that the rules name is used. Every
// function answers an empty path when neither is set. Nothing is created here.
#pragma once

#include <filesystem>

namespace quillet::platform {

// Where the application keeps its logs: $XDG_STATE_HOME/Quillet, else
// $HOME/.local/state/Quillet.
std::filesystem::path logsFolder();

// Where the application keeps its own data (speech models, kept meeting audio):
// $XDG_DATA_HOME/Quillet, else $HOME/.local/share/Quillet.
std::filesystem::path dataFolder();

// The user's cache folder, shared by every program: $XDG_CACHE_HOME, else $HOME/.cache.
// Callers add their own folder name under it.
std::filesystem::path cacheFolder();

// Where the application keeps its settings: $XDG_CONFIG_HOME/Quillet, else
// $HOME/.config/Quillet.
std::filesystem::path configFolder();

}  // namespace quillet::platform
