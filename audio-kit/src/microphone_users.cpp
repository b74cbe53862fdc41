#include "quillet/audiokit/microphone_users.h"

#include <algorithm>
#include <unordered_map>

namespace quillet::audiokit {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return s;
}

// Linux names of meeting applications and browsers (process binaries, application ids,
// sandbox app ids and stream application names, compared in lower case) and the meeting
// table identifier each stands for. Chromium has no row of its own and counts as Chrome.
const std::unordered_map<std::string, std::string>& aliases() {
  static const auto* table = new std::unordered_map<std::string, std::string>{
      {"zoom", "us.zoom.xos"},
      {"zoom.real", "us.zoom.xos"},
      {"zoom voiceengine", "us.zoom.xos"},
      {"us.zoom.zoom", "us.zoom.xos"},
      {"teams", "com.microsoft.teams"},
      {"teams-for-linux", "com.microsoft.teams"},
      {"microsoft teams", "com.microsoft.teams"},
      {"com.microsoft.teams", "com.microsoft.teams"},
      {"com.github.ismaelmartinez.teams_for_linux", "com.microsoft.teams"},
      {"webex", "com.cisco.webexmeetingsapp"},
      {"ciscocollabhost", "com.cisco.webexmeetingsapp"},
      {"com.cisco.webex", "com.cisco.webexmeetingsapp"},
      {"slack", "com.tinyspeck.slackmacgap"},
      {"com.slack.slack", "com.tinyspeck.slackmacgap"},
      {"discord", "com.hnc.Discord"},
      {"discordcanary", "com.hnc.Discord"},
      {"discordptb", "com.hnc.Discord"},
      {"com.discordapp.discord", "com.hnc.Discord"},
      {"chrome", "com.google.Chrome"},
      {"google-chrome", "com.google.Chrome"},
      {"google-chrome-stable", "com.google.Chrome"},
      {"google chrome", "com.google.Chrome"},
      {"com.google.chrome", "com.google.Chrome"},
      {"chromium", "com.google.Chrome"},
      {"chromium-browser", "com.google.Chrome"},
      {"org.chromium.chromium", "com.google.Chrome"},
      {"firefox", "org.mozilla.firefox"},
      {"firefox-esr", "org.mozilla.firefox"},
      {"firefox-bin", "org.mozilla.firefox"},
      {"org.mozilla.firefox", "org.mozilla.firefox"},
      {"brave", "com.brave.Browser"},
      {"brave-browser", "com.brave.Browser"},
      {"com.brave.browser", "com.brave.Browser"},
      {"msedge", "com.microsoft.edgemac"},
      {"microsoft-edge", "com.microsoft.edgemac"},
      {"microsoft-edge-stable", "com.microsoft.edgemac"},
      {"microsoft edge", "com.microsoft.edgemac"},
      {"com.microsoft.edge", "com.microsoft.edgemac"},
      {"vivaldi", "com.vivaldi.Vivaldi"},
      {"vivaldi-bin", "com.vivaldi.Vivaldi"},
      {"vivaldi-stable", "com.vivaldi.Vivaldi"},
      {"com.vivaldi.vivaldi", "com.vivaldi.Vivaldi"},
      {"opera", "com.operasoftware.Opera"},
      {"com.opera.opera", "com.operasoftware.Opera"},
  };
  return *table;
}

}  // namespace

std::string MicrophoneUsers::identifierOf(const platform::RecordingStream& stream) {
  // Most specific first: a sandbox's app id, the application's own id, its binary. The
  // display name counts only for a stream that names none of them: every Electron
  // application calls its streams "Chromium", so an unknown one must not pass for Chrome.
  const std::string* names[] = {&stream.portalAppId, &stream.applicationId, &stream.processBinary};
  for (const std::string* name : names) {
    if (name->empty()) continue;
    if (auto it = aliases().find(lower(*name)); it != aliases().end()) return it->second;
  }
  for (const std::string* name : names)
    if (!name->empty()) return *name;
  if (stream.applicationName.empty()) return {};
  if (auto it = aliases().find(lower(stream.applicationName)); it != aliases().end()) return it->second;
  return stream.applicationName;
}

std::vector<std::string> MicrophoneUsers::bundleIds(const std::vector<platform::RecordingStream>& streams) {
  std::vector<std::string> ids;
  for (const auto& stream : streams) {
    if (stream.corked || stream.fromMonitor) continue;
    std::string id = identifierOf(stream);
    if (!id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

std::vector<std::string> MicrophoneUsers::bundleIds() {
  std::vector<platform::RecordingStream> streams;
  if (!platform::listRecordingStreams(&streams).ok()) return {};
  return bundleIds(streams);
}

int MicrophoneUsers::processObjectCount() {
  std::vector<platform::RecordingStream> streams;
  if (!platform::listRecordingStreams(&streams).ok()) return 0;
  return static_cast<int>(streams.size());
}

}  // namespace quillet::audiokit
