/*
 * Checks how recording streams become meeting identifiers, first on hand-built streams and then on
 * real clients of a private PulseAudio server. The hand-built cases call identifierOf and the
 * bundleIds overload that takes a list, so they need no sound server. The server test uses the
 * overload without arguments, which lists the streams itself, and is skipped where the daemon
 * can't start. The last test covers the capture permission: its status, its callback and the text
 * form of its values.
 */
#include "quillet/audiokit/microphone_users.h"

#include <gtest/gtest.h>

#include <thread>

#include "quillet/audiokit/capture_permission.h"
#include "testing/pulse_server.h"

namespace quillet::audiokit {
namespace {

using platform::RecordingStream;
using platform::testing::PrivatePulseServer;

// Arguments run from binary to display name, not in lookup order: identifierOf tries the portal
// id, then the application id, then the binary, and the name only when those three are empty.
RecordingStream stream(std::string binary, std::string app_id = "", std::string portal = "", std::string name = "") {
  RecordingStream s;
  s.processBinary = std::move(binary);
  s.applicationId = std::move(app_id);
  s.portalAppId = std::move(portal);
  s.applicationName = std::move(name);
  return s;
}

TEST(MicrophoneUsers, MapsLinuxNamesOntoMeetingTableIdentifiers) {
  const std::pair<RecordingStream, std::string> cases[] = {
      {stream("zoom"), "us.zoom.xos"},
      {stream("Discord"), "com.hnc.Discord"},
      {stream("firefox-esr"), "org.mozilla.firefox"},
      {stream("chromium"), "com.google.Chrome"},
      {stream("msedge"), "com.microsoft.edgemac"},
      {stream("bwrap", "", "us.zoom.Zoom"), "us.zoom.xos"},            // sandboxed: portal id first
      {stream("slack", "", "", "Chromium"), "com.tinyspeck.slackmacgap"},  // binary before the name
      {stream("", "", "", "Google Chrome"), "com.google.Chrome"},
      {stream("signal-desktop", "", "", "Chromium"), "signal-desktop"},  // an unknown Electron app is not Chrome
      {stream("", "", "", "ZOOM VoiceEngine"), "us.zoom.xos"},
      {stream("parecord"), "parecord"},  // unknown names stay as they are
      {stream(""), ""},
  };
  for (const auto& [s, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(MicrophoneUsers::identifierOf(s), want);
  }
}

TEST(MicrophoneUsers, KeepsRunningNonMonitorStreamsInOrderWithDuplicates) {
  RecordingStream corked = stream("teams");
  corked.corked = true;
  RecordingStream monitor = stream("slack");
  monitor.fromMonitor = true;
  // Of six streams three remain: the corked one, the monitor and the one with no names drop out,
  // and firefox stays twice because bundleIds doesn't merge duplicates.
  const std::vector<RecordingStream> streams = {stream("firefox"), corked, stream(""), monitor, stream("firefox"),
                                                stream("zoom")};
  EXPECT_EQ(MicrophoneUsers::bundleIds(streams),
            (std::vector<std::string>{"org.mozilla.firefox", "org.mozilla.firefox", "us.zoom.xos"}));
}

TEST(MicrophoneUsers, ListsARecordingClientOfARealServerButNotAMonitorRecording) {
  PrivatePulseServer server;
  if (!server.start()) GTEST_SKIP() << server.error();
  EXPECT_TRUE(MicrophoneUsers::bundleIds().empty());
  // The property makes parecord report zoom as its binary, which the alias table turns into
  // us.zoom.xos.
  const pid_t mic = server.spawn({"parecord", "--raw", "-d", PrivatePulseServer::kSourceName,
                                  "--property=application.process.binary=zoom", "/dev/null"});
  const pid_t monitor = server.spawn({"parecord", "--raw", "-d", std::string(PrivatePulseServer::kSinkName) + ".monitor",
                                      "--property=application.process.binary=firefox", "/dev/null"});
  std::vector<std::string> ids;
  // The clients connect in their own time, so this waits up to about 100 x 50 ms = 5 s.
  // processObjectCount includes the monitor recording, hence 2 here although one identifier is
  // expected below.
  for (int i = 0; i < 100 && MicrophoneUsers::processObjectCount() < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(MicrophoneUsers::processObjectCount(), 2);
  // Read while both clients still record; once they are stopped there would be nothing to list.
  ids = MicrophoneUsers::bundleIds();
  PrivatePulseServer::stopProcess(mic);
  PrivatePulseServer::stopProcess(monitor);
  EXPECT_EQ(ids, std::vector<std::string>{"us.zoom.xos"});

  server.kill();  // no server: an empty answer, not an error
  EXPECT_TRUE(MicrophoneUsers::bundleIds().empty());
  EXPECT_EQ(MicrophoneUsers::processObjectCount(), 0);
}

TEST(AudioCapturePermission, IsAlwaysGrantedAtOnceAndRawValuesAreExact) {
  EXPECT_EQ(AudioCapturePermission::status(), AudioCapturePermission::Status::authorized);
  bool answered = false, granted = false;
  // The answer must come before request returns: the flags are checked in the next statement, with
  // no wait.
  AudioCapturePermission::request([&](bool ok) {
    answered = true;
    granted = ok;
  });
  EXPECT_TRUE(answered && granted);
  for (auto s : {AudioCapturePermission::Status::authorized, AudioCapturePermission::Status::denied,
                 AudioCapturePermission::Status::unknown})
    EXPECT_EQ(AudioCapturePermission::fromRawValue(AudioCapturePermission::rawValue(s)), s);
  EXPECT_EQ(AudioCapturePermission::fromRawValue("Authorized"), std::nullopt);
  EXPECT_EQ(AudioCapturePermission::fromRawValue(""), std::nullopt);
}

}  // namespace
}  // namespace quillet::audiokit
