/*
 * Checks the table lookup, the selection and the detector's timing. The detector takes the time as
 * an argument, so the tests step through polls with plain numbers and need no clock or waiting.
 * The detectors here use a debounce of 5 and a cooldown of 30, and their expectations sit on or
 * close to those limits.
 */
#include "quillet/audiokit/meeting_apps.h"

#include <gtest/gtest.h>

namespace quillet::audiokit {
namespace {

const std::string kOwn = "com.quillet.desktop";
const std::vector<std::string> kZoom = {"us.zoom.xos"};

// Returns the row identifiers, not the shared `key` field, so two browsers stay distinguishable.
std::vector<std::string> keysOf(const std::vector<MeetingApp>& apps) {
  std::vector<std::string> ids;
  for (const auto& a : apps) ids.push_back(a.bundleId);
  return ids;
}

// Each case pairs an input with the row it should reach, or nullopt for no match. Case matters,
// and FaceTime's row accepts no sub-identifiers.
TEST(KnownMeetingApps, MatchesRowsAndSubIdentifiersExactly) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"us.zoom.xos", "us.zoom.xos"},
      {"us.zoom.xos.helper", "us.zoom.xos"},
      {"us.zoom.xosx", std::nullopt},
      {"US.ZOOM.XOS", std::nullopt},
      {"com.microsoft.teams2", "com.microsoft.teams2"},  // not a sub-identifier of row 2
      {"com.microsoft.teams2.helper", "com.microsoft.teams2"},
      {"com.apple.FaceTime", "com.apple.FaceTime"},
      {"com.apple.FaceTime.helper", std::nullopt},
      {"com.google.Chrome.helper.Renderer", "com.google.Chrome"},
      {"", std::nullopt},
  };
  for (const auto& [id, row] : cases) {
    SCOPED_TRACE(id);
    const auto app = KnownMeetingApps::match(id);
    EXPECT_EQ(app ? std::optional(app->bundleId) : std::nullopt, row);
  }
  EXPECT_EQ(KnownMeetingApps::match("com.hnc.Discord"), MeetingApp("discord", "Discord", "com.hnc.Discord"));
}

TEST(KnownMeetingApps, SelectionIgnoresTheHostAndWebEngineAndCountsEachRowOnce) {
  EXPECT_TRUE(KnownMeetingApps::isIgnored(kOwn, kOwn));
  EXPECT_TRUE(KnownMeetingApps::isIgnored(kOwn + ".helper", kOwn));
  EXPECT_TRUE(KnownMeetingApps::isIgnored("com.apple.WebKitX", kOwn));
  // Without a dot after the host's identifier this is a different app, whereas the web engine's
  // prefix needs no dot.
  EXPECT_FALSE(KnownMeetingApps::isIgnored(kOwn + "x", kOwn));
  // Six inputs leave two entries: the Chrome pair merges into one row, the web engine and the host
  // are ignored, and "x" matches no row.
  const auto present = KnownMeetingApps::select(
      {"com.google.Chrome.helper", "com.google.Chrome", "com.apple.WebKit.GPU", kOwn, "Cisco-Systems.Spark", "x"}, kOwn);
  ASSERT_EQ(present.size(), 2u);
  EXPECT_EQ(present.begin()->first, "Cisco-Systems.Spark");  // code-point order: upper case first
  EXPECT_EQ(present.at("com.google.Chrome").name, "Google Chrome");
}

TEST(MeetingDetectorLogic, AnnouncesOnceAfterTheDebounceAndAgainOnlyAfterTheCooldown) {
  MeetingDetectorLogic logic(kOwn, 5, 30);
  // Polls every 2 s from t = 100: announced by the poll at t + 6.
  std::vector<double> announced;
  for (double t = 100; t <= 130; t += 2)
    if (!logic.update(kZoom, t, {}, false).empty()) announced.push_back(t);
  // At 104 only 4 s have passed, at 106 it is 6 s; the later polls find the track already asked.
  EXPECT_EQ(announced, std::vector<double>{106});
  // Absent from 130; back at 160 (a gap of exactly 30): the same presence, no announcement.
  EXPECT_TRUE(logic.update({}, 150, {}, false).empty());
  EXPECT_TRUE(logic.update(kZoom, 160, {}, false).empty());
  // Ten seconds after the return is well past the debounce, so silence here shows the old track
  // was kept.
  EXPECT_TRUE(logic.update(kZoom, 170, {}, false).empty());
  // Back only after 32 s: a new presence, announced again once its debounce has passed.
  EXPECT_TRUE(logic.update(kZoom, 202, {}, false).empty());
  // The gap from 170 to 202 restarted the track at 202, so only 4 s have passed here. The next
  // poll, at exactly 5 s, announces.
  EXPECT_TRUE(logic.update(kZoom, 206, {}, false).empty());
  EXPECT_EQ(keysOf(logic.update(kZoom, 207, {}, false)), kZoom);
}

// The reason to stay silent holds only for the poll at 0. The later polls run past the debounce
// without it and must still announce nothing.
TEST(MeetingDetectorLogic, CapturingOrSuppressedPassesOverTheWholePresence) {
  for (const bool by_capturing : {true, false}) {
    SCOPED_TRACE(by_capturing);
    MeetingDetectorLogic logic(kOwn, 5, 30);
    // Just one of the two causes applies in each pass, so each is shown to be enough by itself.
    const std::set<std::string> suppressed = by_capturing ? std::set<std::string>{} : std::set<std::string>{"us.zoom.xos"};
    EXPECT_TRUE(logic.update(kZoom, 0, suppressed, by_capturing).empty());
    for (double t = 2; t <= 20; t += 2) EXPECT_TRUE(logic.update(kZoom, t, {}, false).empty());
  }
}

TEST(MeetingDetectorLogic, SimultaneousAnnouncementsComeInIdentifierOrder) {
  MeetingDetectorLogic logic(kOwn, 5, 30);
  // The input lists Zoom first, but the result follows the byte order of the map's identifiers.
  // The Chrome helper appears under its row's identifier, and the host is dropped.
  const std::vector<std::string> both = {"us.zoom.xos", "com.google.Chrome.helper", kOwn};
  // This call starts both tracks at 0, so both reach the debounce together in the next one.
  logic.update(both, 0, {}, false);
  EXPECT_EQ(keysOf(logic.update(both, 5, {}, false)), (std::vector<std::string>{"com.google.Chrome", "us.zoom.xos"}));
}

}  // namespace
}  // namespace quillet::audiokit
