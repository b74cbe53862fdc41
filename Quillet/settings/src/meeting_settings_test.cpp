/*
 * Drives a MeetingSettings pane through scripted services and checks the texts, buttons and side
 * effects that result. The service lambdas read the fixture's fields when called, so a test
 * changes a field, calls refresh() or an action, then reads state(). Side effects are appended to
 * calls in order. Questions wait in alerts until press() answers them, and the engine stop's
 * completion waits in enginesStopped until the test runs it.
 */
#include "quillet/settings/meeting_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "quillet/speech_catalogue.h"
#include "testing/fake_alerts.h"
#include "testing/temp_folder.h"

namespace quillet {
namespace {

using platform::testing::FakeAlerts;
using platform::testing::TempFolder;

SpeechOption accurate(bool installed, bool available = true) {
  SpeechOption o;
  o.id = ParakeetVariant::v2().id;
  o.label = "More Accurate";
  o.bytes = 2'500'000'000;
  o.installed = installed;
  o.available = available;
  return o;
}

// Starts out built in and installed; tests clear those two flags to reach the downloaded and
// missing states.
SpeechOption smaller() {
  SpeechOption o;
  o.id = "smaller";
  o.label = "Smaller";
  o.bytes = 120'000'000;
  o.built_in = true;
  o.installed = true;
  o.available = true;
  return o;
}

class MeetingSettingsTest : public ::testing::Test {
 protected:
  // The lambdas capture the fixture, not the pane, so they still work after a test has destroyed
  // the pane.
  MeetingSettingsServices services() {
    MeetingSettingsServices s;
    s.updateMeetingDetection = [this] { calls.push_back("detection"); };
    // Reads the stored preference at call time, with a missing value counting as on, so the status
    // turns to off once the toggle has been written.
    s.browserHelperStatus = [this] { return prefs.d().boolValue(pref::serveBrowsers).value_or(true) ? "Browsers: ready on port 52849" : "Browsers: off"; };
    s.restartHelper = [this] { calls.push_back("restartHelper"); };
    s.speechOptions = [this] { return options; };
    // Differs from the option's 2500 MB on purpose of the checks: the removal question must quote
    // the size on disk, not the catalogue size.
    s.accurateFolderBytes = [] { return int64_t{2'400'000'000}; };
    s.isDownloading = [this](const std::string& id) { return downloading.count(id) > 0; };
    // Gives nullopt both for no download and for a download with no known fraction; isDownloading
    // tells the two apart.
    s.downloadProgress = [this](const std::string& id) -> std::optional<double> {
      auto p = downloading.find(id);
      return p == downloading.end() ? std::nullopt : p->second;
    };
    s.canDownload = [this](const std::string&) { return downloadable; };
    s.soundServerReachable = [this] { return soundServer; };
    s.meetingInProgress = [this] { return meeting; };
    // Keeps the completion instead of running it, so a test can look at calls between the stop
    // request and the removal.
    s.stopEngines = [this](std::function<void()> done) {
      calls.push_back("stopEngines");
      enginesStopped = std::move(done);
    };
    // Clears the installed flag as a real removal would, so the pane's next look at the options
    // finds the model missing.
    s.removeModel = [this](const std::string& id) {
      calls.push_back("remove " + id);
      options[0].installed = false;
    };
    s.ensureAutoDownload = [this] { calls.push_back("autoDownload"); };
    // Whole-number division: 120'000'000 bytes become "120 MB".
    s.formatSize = [](int64_t bytes) { return std::to_string(bytes / 1'000'000) + " MB"; };
    s.alerts = {&alerts, [] { return nullptr; }};
    return s;
  }

  // Declaration order matters from here down: prefs needs the folder, and pane, declared last,
  // needs prefs and the services. Destruction runs in reverse, so the pane goes first.
  TempFolder folder{"quillet-meetings"};
  Preferences prefs{folder / "preferences.json"};
  FakeAlerts alerts;
  std::vector<SpeechOption> options{accurate(true), smaller()};
  std::map<std::string, std::optional<double>> downloading;
  bool meeting = false;
  bool downloadable = true;              // the build knows the digests of what is missing
  std::optional<bool> soundServer = true;  // the sound server answered
  std::function<void()> enginesStopped;
  std::vector<std::string> calls;
  std::unique_ptr<MeetingSettings> pane = std::make_unique<MeetingSettings>(prefs, services());
};

// Fractions are cut, not rounded: 0.426 gives 42 and 0.999 gives 99, so 100 appears only when the
// download is complete. NaN and the infinities need handling before the conversion, because
// converting them to int is undefined in C++.
TEST_F(MeetingSettingsTest, DownloadPercentIsWholeAndHeldToZeroToHundred) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<std::optional<double>, int>> cases = {
      {std::nullopt, 0}, {0.0, 0}, {0.426, 42}, {0.999, 99}, {1.0, 100}, {nan, 0}, {-0.5, 0}, {7.0, 100}, {inf, 100}, {-inf, 0}};
  for (auto [fraction, percent] : cases) EXPECT_EQ(downloadPercent(fraction), percent) << fraction.value_or(-1);
}

TEST_F(MeetingSettingsTest, ModelLinesAndTheButtonFollowEachModelsState) {
  pane->refresh();
  EXPECT_EQ(pane->state().models, "More Accurate: downloaded (2500 MB)\nSmaller: built in (120 MB)");
  EXPECT_EQ(pane->state().permission, MeetingSettings::kAllowed);
  EXPECT_FALSE(pane->state().modelButtonHidden);
  EXPECT_EQ(pane->state().modelButtonTitle, "Remove More Accurate");

  options[0] = accurate(false);
  // A NaN fraction stands for a download whose progress makes no sense; the line must still read
  // 0%.
  downloading[options[0].id] = std::numeric_limits<double>::quiet_NaN();
  pane->refresh();
  // Compares the text up to the first newline, which is More Accurate's line; Smaller's line
  // follows it.
  EXPECT_EQ(pane->state().models.substr(0, pane->state().models.find('\n')), "More Accurate: downloading… 0%");
  EXPECT_TRUE(pane->state().modelButtonHidden);

  // With the download gone and installed still false, the line falls back to "not downloaded" and
  // the button returns as an offer to download.
  downloading.clear();
  pane->refresh();
  EXPECT_EQ(pane->state().models.substr(0, pane->state().models.find('\n')), "More Accurate: not downloaded (2500 MB)");
  EXPECT_EQ(pane->state().modelButtonTitle, "Download More Accurate");

  options[0] = accurate(false, false);  // as on every Linux machine
  pane->refresh();
  EXPECT_EQ(pane->state().models.substr(0, pane->state().models.find('\n')), "More Accurate: not available on Linux");
  EXPECT_TRUE(pane->state().modelButtonHidden);
}

// The note says what this build can do: built in, downloaded, downloaded when needed, or
// (a build that refuses downloads it could not verify) only once Smaller is installed.
TEST_F(MeetingSettingsTest, TheModelsNoteSaysWhatThisBuildCanDo) {
  const std::string toDownload =
      "Meetings are transcribed here, on this computer, with Smaller. Quillet downloads it (120 MB) the first "
      "time it's needed; after that it works offline. More Accurate isn't available on Linux.";
  // `present` says whether Smaller is among the options at all, and `downloadable` is what
  // canDownload answers. The first two rows set it to false to show that an installed model's note
  // doesn't depend on it.
  struct Case {
    const char* name;
    bool builtIn, installed, present, downloadable;
    std::string note, line;
  } cases[] = {
      {"bundled", true, true, true, false, MeetingSettings::kModelsNote, "Smaller: built in (120 MB)"},
      {"downloaded", false, true, true, false, MeetingSettings::kModelsNoteDownloaded, "Smaller: downloaded (120 MB)"},
      {"not yet downloaded", false, false, true, true, toDownload, "Smaller: not downloaded (120 MB)"},
      {"the build refuses the download", false, false, true, false, MeetingSettings::kModelsNoteNotInstalled,
       "Smaller: not installed (120 MB)"},
      {"no Smaller option", false, false, false, true, MeetingSettings::kModelsNoteNotInstalled, ""},
  };
  for (const Case& c : cases) {
    // More Accurate stays unavailable in each round, so the first line is constant and the rest of
    // the text belongs to Smaller.
    options = {accurate(false, false)};
    if (c.present) {
      options.push_back(smaller());
      options.back().built_in = c.builtIn;
      options.back().installed = c.installed;
    }
    downloadable = c.downloadable;
    pane->refresh();
    EXPECT_EQ(pane->state().modelsNote, c.note) << c.name;
    const std::string& models = pane->state().models;
    const size_t end = models.find('\n');
    // With a single option there is no newline, so the missing Smaller line compares as an empty
    // string.
    EXPECT_EQ(end == std::string::npos ? "" : models.substr(end + 1), c.line) << c.name;
  }
  // A download under way says the same as before it began.
  options = {accurate(false, false), smaller()};
  // Neither built in nor installed, yet downloading: the model's line shows progress while the
  // note keeps its wording.
  options[1].built_in = options[1].installed = false;
  downloadable = true;
  downloading[options[1].id] = 0.5;
  pane->refresh();
  EXPECT_EQ(pane->state().models, "More Accurate: not available on Linux\nSmaller: downloading… 50%");
  EXPECT_EQ(pane->state().modelsNote, toDownload);
}

// Only a definite false brings up the sound server text; an unknown answer reads as allowed, so no
// warning shows before the answer is in.
TEST_F(MeetingSettingsTest, SystemAudioSaysWhenNoSoundServerIsReachable) {
  const std::vector<std::pair<std::optional<bool>, std::string>> cases = {
      {true, MeetingSettings::kAllowed},
      {std::nullopt, MeetingSettings::kAllowed},  // not known yet
      {false, MeetingSettings::kNoSoundServer}};
  for (const auto& [reachable, text] : cases) {
    soundServer = reachable;
    pane->refresh();
    EXPECT_EQ(pane->state().permission, text) << reachable.value_or(-1);
  }
}

TEST_F(MeetingSettingsTest, TogglesWriteTheirPreferenceAndApplyIt) {
  pane->refresh();
  pane->detectionToggled(false);
  pane->browsersToggled(false);
  EXPECT_EQ(prefs.d().boolValue(pref::meetingDetection), false);
  EXPECT_EQ(prefs.d().boolValue(pref::serveBrowsers), false);
  // No refresh() comes between the toggles and this check, so browsersToggled must write the
  // preference first and then update the status itself.
  EXPECT_EQ(pane->state().browserStatus, "Browsers: off");
  EXPECT_EQ(calls, (std::vector<std::string>{"detection", "restartHelper"}));
}

// The option changes without a refresh(), so the click has to go by the model's current state, not
// by what the pane last showed.
TEST_F(MeetingSettingsTest, DownloadButtonOnlyMakesSureTheDownloaderExists) {
  options[0] = accurate(false);
  pane->modelButtonClicked();
  EXPECT_EQ(calls, std::vector<std::string>{"autoDownload"});
  EXPECT_TRUE(alerts.shown.empty());
}

// The refusal comes in place of the question: one alert is shown, and neither the engines nor the
// model are touched.
TEST_F(MeetingSettingsTest, RemovalIsRefusedDuringAMeeting) {
  meeting = true;
  pane->modelButtonClicked();
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].alert.message, "A meeting is being transcribed");
  EXPECT_TRUE(calls.empty());
}

TEST_F(MeetingSettingsTest, RemovalAsksAndCancelTakesReturn) {
  pane->modelButtonClicked();
  ASSERT_EQ(alerts.shown.size(), 1u);
  const auto& alert = alerts.shown[0].alert;
  EXPECT_EQ(alert.message, "Remove More Accurate from this computer?");
  // rfind with position 0 matches only at the start, making this a prefix test. The 2400 MB comes
  // from accurateFolderBytes.
  EXPECT_EQ(alert.informative.rfind("It frees about 2400 MB. ", 0), 0u);
  // Return goes to button 1, the cancelling one, so a stray key press can't trigger the
  // destructive button 0.
  EXPECT_EQ(alert.returnButton, 1u);
  EXPECT_TRUE(alert.buttons[0].destructive);
  alerts.press(1);
  EXPECT_TRUE(calls.empty());
}

// The meeting check has to run again when the answer arrives, since a meeting may start while the
// question is open. The single alert left is the refusal, the answered question being gone from
// the list.
TEST_F(MeetingSettingsTest, MeetingStartedWhileTheQuestionWasOpenKeepsTheModel) {
  pane->modelButtonClicked();
  meeting = true;
  alerts.press(0);
  ASSERT_EQ(alerts.shown.size(), 1u);
  EXPECT_EQ(alerts.shown[0].alert.message, "A meeting is being transcribed");
  EXPECT_TRUE(calls.empty());
}

// Runs the removal twice, the second time destroying the pane while its question is open. The
// answer and the engines' completion must therefore work without the pane.
TEST_F(MeetingSettingsTest, ModelGoesOnlyOnceBothEnginesStoppedEvenWithThePaneGone) {
  for (bool paneGone : {false, true}) {
    calls.clear();
    // The previous round's removal cleared the installed flag; without this the button would offer
    // a download.
    options[0] = accurate(true);
    pane = std::make_unique<MeetingSettings>(prefs, services());
    pane->refresh();
    pane->modelButtonClicked();
    if (paneGone) pane.reset();
    alerts.press(0);
    // The removal must not be recorded yet: deleting waits until the engines report that they have
    // stopped.
    EXPECT_EQ(calls, std::vector<std::string>{"stopEngines"});
    ASSERT_TRUE(enginesStopped);
    enginesStopped();
    EXPECT_EQ(calls, (std::vector<std::string>{"stopEngines", "remove " + options[0].id}));
    if (!paneGone) {
      // The test doesn't call refresh() here, so the pane must update itself after the removal. In
      // the other round there is no pane to ask.
      EXPECT_EQ(pane->state().modelButtonTitle, "Download More Accurate");
    }
  }
}

}  // namespace
}  // namespace quillet
