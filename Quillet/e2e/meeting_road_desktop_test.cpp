// One meeting through the real application, as a user meets it: the stand-in page in the
// application's web view says hello, lets a foreign frame try the bridge, prepares the
// Smaller set (downloaded from the page's server), starts both streams and system audio,
// keeps the meeting's audio, sends its microphone while the system plays the other side,
// gets lines with speaker labels, reports its capture, stops, and answers "willQuit".
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "application_run.h"
#include "quillet/application/app_controller.h"
#include "quillet/application/desktop_services.h"
#include "quillet/capture/meeting_audio.h"
#include "quillet/capture/recording_pill.h"
#include "quillet/window/main_window_controller.h"
#include "testing/child_process.h"
#include "testing/desktop_inspection.h"
#include "testing/desktop_view_host.h"

namespace quillet::e2e {
namespace {

namespace fs = std::filesystem;
namespace pt = platform::testing;
using namespace std::chrono_literals;

// What the synthetic streaming set says for any speech long enough.
constexpr char kScripted[] = "hello world from larkspur";

const Object& objectOf(const std::optional<Value>& v) {
  static const Object none;
  return v && v->if_object() ? *v->if_object() : none;
}
const Object& field(const Object& o, std::string_view key) {
  static const Object none;
  const Object* f = read_object(o, key);
  return f ? *f : none;
}
bool ok(const Object& reply) { return read_bool(reply, "ok") == true; }

// The output of a PulseAudio client tool run against the private daemon.
std::string pactl(const std::string& args) {
  std::string out;
  if (std::FILE* p = popen(("pactl " + args + " 2>&1").c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
  }
  return out;
}

std::int64_t sizeOf(const fs::path& file) {
  std::error_code ec;
  const auto n = fs::file_size(file, ec);
  return ec ? -1 : static_cast<std::int64_t>(n);
}

// The window and the capture after the page's links to other sites.
struct AfterLinks {
  bool capturing = false, offline = true, connected = false, header = false;
};

TEST(MeetingRoad, OneMeetingFromHelloToQuit) {
  RunOptions options;
  options.me = speech("hello world, this is a test of the speech engine");
  if (options.me.empty()) GTEST_SKIP() << "espeak-ng or sox is missing";
  ApplicationRun app(options);
  ASSERT_TRUE(app.start()) << app.error();

  // The other side: speech, then two synthetic speakers taking turns.
  std::vector<float> them = speech("good morning everyone, shall we begin");
  them.resize(them.size() + 8000, 0.0f);
  const auto voices = toneVoices({{0, 4.0}, {1, 4.0}, {0, 2.6}});
  them.insert(them.end(), voices.begin(), voices.end());
  const fs::path wav = fs::temp_directory_path() / "them.wav";
  ASSERT_TRUE(writeWav(wav, them));
  const fs::path output = QUILLET_E2E_OUTPUT_DIR;
  fs::create_directories(output);
  const fs::path screenshot = output / "meeting-capturing.png";
  fs::remove(screenshot);

  const fs::path linkScreenshot = output / "meeting-external-link.png";
  fs::remove(linkScreenshot);
  std::optional<Value> hello, frame, started, sent, external, stopped, willQuit;
  AfterLinks afterLinks;
  bool idleAfterFrame = false, helperServed = false, quitActivated = false, trayCapturing = false;
  std::vector<pt::ShownWindow> shown;
  std::string screenshotError;
  std::int64_t modelRequests = 0;
  const int status = app.run([&](ApplicationRun& r) {
    if (!(hello = r.waitForReport("hello", 60s))) return;
    helperServed = listening(r.helperPort());
    if (!(frame = r.waitForReport("frame", 20s))) return;
    idleAfterFrame = r.onMainValue<bool>([&] {
      MeetingAudio* m = r.shell().meetingAudio();
      return m && m->owner() == nullptr && !m->isTranscribing();
    });
    r.letGo("meeting");
    if (!(started = r.waitForReport("started", 60s))) return;
    modelRequests = static_cast<std::int64_t>(r.requestsUnder("/models/"));
    const pid_t player = r.pulse().spawn({"paplay", wav.string()});
    sent = r.waitForReport("sent", 30s);

    // Mid-capture: the user clicks the page's link to another site (the page guards its
    // notes, so leaving asks first), then the page moves to a site that cannot be reached.
    r.onMain([&] {
      if (auto* w = r.shell().app()->primaryWindow()) pt::clickView(w->content().webView().view(), 160, 100);
    });
    for (auto end = ApplicationRun::Clock::now() + 10s; r.openedInBrowser().empty() && ApplicationRun::Clock::now() < end;)
      std::this_thread::sleep_for(50ms);
    r.letGo("unreachable");
    external = r.waitForReport("external", 30s);
    for (auto end = ApplicationRun::Clock::now() + 10s; r.openedInBrowser().size() < 2 && ApplicationRun::Clock::now() < end;)
      std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(500ms);  // a second opening would come now
    afterLinks = r.onMainValue<AfterLinks>([&] {
      AfterLinks a;
      MeetingAudio* m = r.shell().meetingAudio();
      a.capturing = m && m->owner() != nullptr && m->isTranscribing();
      if (auto* w = r.shell().app()->primaryWindow()) {
        a.offline = w->content().offlineView().shown();
        a.connected = w->content().bridge().connected();
        a.header = w->headerInTitlebar();
      }
      return a;
    });
    r.onMain([&] { pt::saveScreenshot(linkScreenshot, &screenshotError); });

    if (player > 0 && !pt::waitForChild(player, 60s)) pt::stopChild(player, 1000ms);
    std::this_thread::sleep_for(1500ms);  // the last phrase's pause ends it

    // While the meeting records: the windows, the pill and the tray as the display shows them.
    shown = r.onMainValue<std::vector<pt::ShownWindow>>([] { return pt::shownWindows(); });
    trayCapturing = r.onMainValue<bool>([&] { return r.shell().desktop()->status().showsCapturing(); });
    r.onMain([&] { pt::saveScreenshot(screenshot, &screenshotError); });
    r.letGo("stop");
    if (!(stopped = r.waitForReport("stopped", 60s))) return;
    quitActivated = r.quit();
    willQuit = r.waitForReport("willQuit", 10s);
  });

  // 1. "hello"
  ASSERT_TRUE(hello) << "the page never said hello";
  const Object& helloPayload = field(objectOf(hello), "payload");
  EXPECT_TRUE(ok(objectOf(hello)));
  EXPECT_EQ(read_int(helloPayload, "bridge"), 1);
  EXPECT_EQ(read_string(helloPayload, "platform"), "macos");
  EXPECT_TRUE(helperServed) << "no helper server on port " << app.helperPort();

  // 7. The foreign frame is refused, and nothing starts for it.
  ASSERT_TRUE(frame);
  EXPECT_EQ(to_json_text(*frame), R"({"hello":null,"start":null})");
  EXPECT_TRUE(idleAfterFrame);

  // 2. Prepare (downloaded from the page's server), both streams, system audio.
  ASSERT_TRUE(started) << "the meeting did not start";
  const Object& s = objectOf(started);
  EXPECT_TRUE(ok(field(s, "prepared"))) << to_json_text(*started);
  EXPECT_EQ(read_bool(field(field(s, "prepared"), "payload"), "modelWasReady"), false);
  EXPECT_EQ(read_bool(field(field(s, "prepared"), "payload"), "speakersAvailable"), true);
  EXPECT_GE(modelRequests, 9);  // seven recogniser files and two speaker files
  EXPECT_TRUE(fs::exists(app.installedSet() / "streaming_config.json"));
  for (const char* step : {"startMe", "startThem", "audio"}) EXPECT_TRUE(ok(field(s, step))) << step;
  ASSERT_TRUE(sent);

  // Both links went to the browser, once each; the page stayed, connected and capturing,
  // and its next request was answered.
  ASSERT_TRUE(external) << "the page did not go on after its links";
  EXPECT_EQ(app.openedInBrowser(), (std::vector<std::string>{app.agendaUrl(), app.unreachableUrl()}));
  EXPECT_TRUE(ok(field(objectOf(external), "output"))) << to_json_text(*external);
  EXPECT_TRUE(afterLinks.capturing);
  EXPECT_TRUE(afterLinks.connected);
  EXPECT_TRUE(afterLinks.header);
  EXPECT_FALSE(afterLinks.offline);
  EXPECT_TRUE(fs::exists(linkScreenshot));

  // 5. The capture as the desktop shows it.
  EXPECT_TRUE(screenshotError.empty()) << screenshotError;
  EXPECT_TRUE(fs::exists(screenshot));
  // The window's subtitle (its header strip shows only while the page is not connected), the
  // recording pill on the display and the tray item's capturing state.
  bool subtitle = false, pill = false;
  for (const auto& w : shown) {
    for (const auto& label : w.labels) subtitle |= label == "Capturing meeting";
    pill |= w.width == RecordingPill::width && w.height == RecordingPill::height;
  }
  EXPECT_TRUE(subtitle) << "no window says \"Capturing meeting\"";
  EXPECT_TRUE(pill) << "no recording pill on the display";
  EXPECT_TRUE(trayCapturing);

  // 3, 4, 6. Lines for both streams, speaker labels on "them", levels, stops after draining.
  ASSERT_TRUE(stopped) << "the meeting did not stop";
  const Object& st = objectOf(stopped);
  for (const char* step : {"stopMe", "stopThem", "audioStop"}) EXPECT_TRUE(ok(field(st, step))) << step;
  const Array* lines = read_array(st, "lines");
  ASSERT_TRUE(lines);
  const auto atStopMe = read_int(st, "linesAtStopMe").value_or(-1);
  std::map<std::string, int> finals, scripted;
  int labelled = 0;
  for (std::size_t i = 0; i < lines->size(); ++i) {
    const Object* line = (*lines)[i].if_object();
    ASSERT_TRUE(line);
    const std::string stream = read_string(*line, "stream").value_or("");
    if (stream == "me") {
      EXPECT_LT(static_cast<std::int64_t>(i), atStopMe) << "a \"me\" line after its stop was answered";
    }
    if (read_bool(*line, "final") != true) continue;
    ++finals[stream];
    scripted[stream] += read_string(*line, "text") == kScripted;
    labelled += stream == "them" && read_int(*line, "speaker").has_value();
  }
  EXPECT_GE(scripted["me"], 1) << to_json_text(Value(*lines));
  EXPECT_GE(scripted["them"], 1) << to_json_text(Value(*lines));
  EXPECT_GE(labelled, 1) << "no \"them\" line carries a speaker label: " << to_json_text(Value(*lines));
  // The phrase sent just before "transcribe.stop" had no pause to end it: its final line came
  // from draining the stream, before the stop was answered.
  EXPECT_GT(read_int(st, "meFinalsAtStop").value_or(0), read_int(st, "meFinalsBeforeStop").value_or(0));
  EXPECT_GT(read_int(st, "levels").value_or(0), 0);
  EXPECT_EQ(read_int(st, "frameReceived"), 0);

  // The kept meeting holds both streams as 16-bit samples: the page sent its speech twice.
  EXPECT_GE(sizeOf(app.keptFile("me")), static_cast<std::int64_t>(options.me.size() * 2 * 2));
  EXPECT_GE(sizeOf(app.keptFile("them")), static_cast<std::int64_t>(them.size()));

  // 8. One "willQuit", answered: the application ends with 0, capture and helper stopped.
  EXPECT_TRUE(quitActivated);
  EXPECT_TRUE(willQuit);
  EXPECT_EQ(app.reportCount("willQuit"), 1u);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(listening(app.helperPort()));
  EXPECT_EQ(pactl("list short source-outputs"), "");
}

TEST(MeetingRoad, QuitEndsThreeSecondsAfterAPageThatNeverAnswers) {
  RunOptions options;
  options.mode = "silent";
  ApplicationRun app(options);
  ASSERT_TRUE(app.start()) << app.error();
  std::optional<Value> hello;
  bool quitActivated = false;
  const int status = app.run([&](ApplicationRun& r) {
    if (!(hello = r.waitForReport("hello", 60s))) return;
    quitActivated = r.quit();
    r.waitForReport("willQuit", 10s);
  });
  ASSERT_TRUE(hello);
  EXPECT_TRUE(quitActivated);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(app.reportCount("willQuit"), 1u);
  const auto waited = app.endedAt() - app.quitAt();
  EXPECT_GE(waited, 2900ms);
  EXPECT_LT(waited, 10s);
  EXPECT_FALSE(listening(app.helperPort()));
}

}  // namespace
}  // namespace quillet::e2e
