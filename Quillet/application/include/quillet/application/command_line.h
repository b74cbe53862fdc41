// The command line of `quillet`: the options it accepts, its answers to --version and --help,
// and its refusal of anything else. `main` reads it before anything touches the user's
// folders, the log or the preferences, so a mistyped option changes nothing on disk.
#pragma once

#include <string>
#include <vector>

#include "quillet/application/app_config.h"

namespace quillet {

// The exit status of a command line that cannot be run (the usual one for a usage error).
inline constexpr int kUsageErrorStatus = 2;

struct CommandLine {
  // True: start the application. False: print `output` (to standard error when
  // `outputIsError`) and end with `exitStatus`.
  bool run = true;
  LaunchArguments launch;
  // What the toolkit gets: the program name alone (every option is the application's own).
  std::vector<std::string> toolkitArgs;
  std::string output;
  bool outputIsError = false;
  int exitStatus = 0;
};

// Reads `args` (argv[0] first) in order; the first of --version, --help and a refused
// argument decides. Accepted: --background, --no-install (no effect), --version, --help (-h),
// the login entry's mark, and "--" (after which nothing may follow: Quillet opens no files).
CommandLine parseCommandLine(const std::vector<std::string>& args, const std::string& version,
                             const std::string& build);

// "Quillet <version> (<build>)" and a line feed.
std::string versionText(const std::string& version, const std::string& build);

// The usage and the accepted options, as --help prints them.
const std::string& helpText();

// The one line (with its line feed) that a start without a usable display prints before it
// ends with status 1: `display` and `wayland` are $DISPLAY and $WAYLAND_DISPLAY (null when
// unset).
std::string noDisplayText(const char* display, const char* wayland);

}  // namespace quillet
