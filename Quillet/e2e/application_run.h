// One run of the real application, composed as `main` composes it, against the stand-in page
// (tools/stand-in-page) served from a loopback server: the application's origin is that
// server (plain http on 127.0.0.1), a foreign origin is a second server on 127.0.0.2, the
// helper server takes a free port, the synthetic speech models are its speech sets, offered
// for download by the same server, and system audio comes from a private PulseAudio daemon.
// The X display and session bus are the desktop test harness's; no Secret Service runs.
//
// The application runs on the calling (main) thread; a driver runs beside it on a thread of
// its own, reads what the page reports and lets it go on, and reaches the application's
// parts through onMain().
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillet/payload.h"
#include "quillet/platform/glib_main_loop.h"
#include "quillet/speech_catalogue.h"
#include "shell.h"
#include "testing/desktop_session.h"
#include "testing/http_test_server.h"
#include "testing/pulse_server.h"

namespace quillet::e2e {

struct RunOptions {
  // What the page does: "meeting" runs the whole road, "silent" says hello and never
  // answers "willQuit".
  std::string mode = "meeting";
  // The meeting the page keeps audio for.
  std::string meeting = "5a1c6e0f-7b2d-4e3a-8c9f-0d1e2f3a4b5c";
  // The page's own microphone: samples the page sends as "transcribe.audio" ("me").
  std::vector<float> me;
  // The help the application ships; none: the build's.
  const HelpSchemeHandler* help = nullptr;
};

class ApplicationRun {
 public:
  using Clock = std::chrono::steady_clock;
  using Driver = std::function<void(ApplicationRun&)>;

  explicit ApplicationRun(RunOptions options);
  ~ApplicationRun();
  ApplicationRun(const ApplicationRun&) = delete;
  ApplicationRun& operator=(const ApplicationRun&) = delete;

  // Starts the display, bus, sound server and page servers; false with error() when it cannot.
  bool start();
  const std::string& error() const { return error_; }

  // Runs the application here until it quits, with `driver` on its own thread; returns the
  // exit status. When the driver returns and the application still runs, it is told to quit
  // as a signal would (the page is still asked); when it has not ended `limit` after that,
  // the process ends with a message.
  int run(Driver driver, std::chrono::seconds limit = std::chrono::seconds(30));

  // From the driver: runs `task` on the main loop and waits for it (up to 20 s; the
  // process ends with a message if it never runs).
  void onMain(std::function<void()> task);
  template <class T>
  T onMainValue(std::function<T()> task) {
    T value{};
    onMain([&] { value = task(); });
    return value;
  }

  // What the page posted to /report/<step> (its JSON body) the `nth` time (from 0), once it
  // has: waits up to `limit`.
  std::optional<Value> waitForReport(const std::string& step, std::chrono::seconds limit, std::size_t nth = 0);
  std::size_t reportCount(const std::string& step) const;
  // Lets the page go on past /go/<step>.
  void letGo(const std::string& step);
  // Requests that reached the app server under `prefix`.
  std::size_t requestsUnder(const std::string& prefix) const;

  // Activates the application's quit action, as its menu or Control+Q does.
  bool quit();
  // The parts of the running application (main loop only); null before and after.
  QuilletShell& shell() { return *shell_; }

  platform::testing::PrivatePulseServer& pulse() { return pulse_; }
  std::uint16_t helperPort() const { return helperPort_; }
  const std::string& meeting() const { return options_.meeting; }
  // The addresses the desktop's default browser was asked to open, in order (the test's
  // own browser, registered for http and https, writes each one down).
  std::vector<std::string> openedInBrowser() const;
  // The page's link to another site, and the address of another site that cannot be reached.
  std::string agendaUrl() const { return foreign_->url("/agenda.html"); }
  const std::string& unreachableUrl() const { return unreachable_; }
  // The kept audio file of `stream` ("me", "them") of the page's meeting.
  std::filesystem::path keptFile(const std::string& stream) const;
  // The folder of the downloaded Smaller set.
  std::filesystem::path installedSet() const;
  // When quit() was last called, and when run() returned.
  Clock::time_point quitAt() const { return quitAt_; }
  Clock::time_point endedAt() const { return endedAt_; }

 private:
  void servePage();
  bool registerBrowser();

  RunOptions options_;
  std::string error_;
  platform::testing::DesktopSession desktop_;
  platform::testing::PrivatePulseServer pulse_;
  std::unique_ptr<platform::testing::HttpTestServer> app_;
  std::unique_ptr<platform::testing::HttpTestServer> foreign_;
  std::uint16_t helperPort_ = 0;
  std::filesystem::path browserLog_;
  std::string unreachable_;
  ModelSet small_, speakers_;  // the synthetic sets, served from the application's origin
  platform::GlibMainLoop* loop_ = nullptr;
  std::unique_ptr<QuilletShell> shell_;
  Clock::time_point quitAt_{}, endedAt_{};
};

// Whether something accepts connections on 127.0.0.1:`port`.
bool listening(std::uint16_t port);
// A port that was free a moment ago.
std::uint16_t freePort();
// `text` spoken by espeak-ng at 16 kHz mono; empty when the tools are missing.
std::vector<float> speech(const std::string& text);
// Synthetic speakers' voices: speaker s (0 to 2) is a tone at the centre of the band the
// synthetic speaker models listen to, spoken in one-second phrases with short pauses;
// `turns` are (speaker, seconds) in order.
std::vector<float> toneVoices(const std::vector<std::pair<int, double>>& turns);
// Writes samples as a 16-bit mono 16 kHz WAV file.
bool writeWav(const std::filesystem::path& path, const std::vector<float>& samples);

}  // namespace quillet::e2e
