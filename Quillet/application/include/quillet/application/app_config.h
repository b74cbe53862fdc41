// What the application is told at start: the web application it hosts, who may use the
// bridge, where it keeps its data and which version it is. `main` fills it from the build's
// settings only, so nothing at run time can point the application at another origin.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/audiokit/audio_kit.h"
#include "quillet/speech_catalogue.h"
#include "quillet/url.h"
#include "quillet/web_origin.h"

namespace quillet {

struct AppConfig {
  Url serverUrl;
  OriginRules originRules;
  std::filesystem::path supportFolder;  // the application's data folder
  std::filesystem::path webDataFolder;   // the web engine's website data and cookies
  std::filesystem::path webCacheFolder;  // the web engine's disk cache
  std::string version;
  std::string build;
  // The Smaller recogniser's model set, then its speaker identification set: what the
  // application downloads, verifies and loads for meetings.
  std::vector<ModelSet> speechSets{SpeechModels::small(), SpeechModels::speakers()};

  // The production web application and the folders under the user's XDG folders.
  static AppConfig fromBuild();
};

// What the command line asks of the launch (command_line.h reads it).
struct LaunchArguments {
  bool background = false;  // "--background": start with the window hidden
};

// The audio kit's one configuration: the application's name and log, product "desktop",
// the helper port preference of the shared preferences (52849 unless it lies in 1024 to
// 65535) and the built-in browser origins. Making it reads nothing.
audiokit::AudioKitConfig appAudioKitConfig();

// The start line: "Quillet <version> (<build>) starting; server <address>".
std::string startLine(const AppConfig& config);

}  // namespace quillet
