/*
 * Runs the whole application inside a test, against a private desktop, a private sound server and
 * two loopback web servers. start() prepares these and records the first failure in error_; run()
 * then holds the calling thread in the application's main loop while a driver function acts from a
 * second thread. The driver follows the page through the requests that the server has recorded,
 * and reaches the application by posting tasks to the main loop. A hang ends the process instead
 * of blocking the test for ever.
 */
#include "application_run.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <sstream>
#include <thread>

#include "quillet/application/app_config.h"
#include "quillet/application/app_controller.h"
#include "quillet/base/app_main_loop.h"
#include "quillet/base/preferences.h"
#include "quillet/meeting_audio_store.h"
#include "testing/desktop_inspection.h"
#include "testing/spoken_audio.h"
#include "testing/synthetic_sets.h"
#include "testing/temp_folder.h"

namespace quillet::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::HttpScript;
using platform::testing::HttpTestServer;

namespace {

const fs::path kPageFolder = fs::path(QUILLET_SOURCE_DIR) / "tools" / "stand-in-page";
const fs::path kModels = QUILLET_TEST_MODELS_DIR;

// no-store keeps the web engine from answering out of its cache, so each load reaches the server
// and its request list.
HttpScript answer(std::string body, std::string type) {
  HttpScript script;
  script.headers = {{"Content-Type", std::move(type)}, {"Cache-Control", "no-store"}};
  script.body = std::move(body);
  return script;
}

// Leaves at once, without destructors or exit handlers, because other threads may be stuck and a
// normal exit could wait for them. The flush comes first, since _Exit need not write out buffered
// text.
[[noreturn]] void giveUp(const char* why) {
  std::fprintf(stderr, "end-to-end run: %s\n", why);
  std::fflush(stderr);
  std::_Exit(3);
}

}  // namespace

ApplicationRun::ApplicationRun(RunOptions options) : options_(std::move(options)) {}

// The shell goes first, while the servers that it talks to still run. The servers are checked for
// null because start() may have failed before making them.
ApplicationRun::~ApplicationRun() {
  shell_.reset();
  if (foreign_) foreign_->stop();
  if (app_) app_->stop();
}

// The steps build on one another: the servers must exist before the models and pages are scripted
// on them. On false, error_ says which step failed and run() must not be called.
bool ApplicationRun::start() {
  // Xvfb has no GL: the web engine draws without compositing, so that the display (and a
  // screenshot of it) shows the page.
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  if (!desktop_.display() || !desktop_.bus()) {
    error_ = "no desktop: " + desktop_.error();
    return false;
  }
  if (!pulse_.start()) {
    error_ = "no private PulseAudio daemon: " + pulse_.error();
    return false;
  }
  try {
    app_ = std::make_unique<HttpTestServer>("127.0.0.1");
    // Another loopback address, so its pages have a different host and count as a foreign origin
    // to the application's page.
    foreign_ = std::make_unique<HttpTestServer>("127.0.0.2");
  } catch (const std::exception& e) {
    error_ = std::string("no loopback server: ") + e.what();
    return false;
  }
  // Each generated file is put on the server as it is handed over, under the path that /models/ in
  // road.json leads to.
  auto sets = testing::syntheticSets(kModels, [this](const ModelSet& set, const std::string& name, std::string bytes) {
    app_->script("/models/larkspur/" + set.dir + name, answer(std::move(bytes), "application/octet-stream"));
  });
  small_ = sets.small;
  speakers_ = sets.speakers;
  servePage();
  if (!registerBrowser()) {
    error_ = "cannot register the test's browser";
    return false;
  }
  helperPort_ = freePort();
  // freePort() reports failure as 0, which is no usable port.
  if (helperPort_ == 0) {
    error_ = "no free port for the helper server";
    return false;
  }
  return true;
}

void ApplicationRun::servePage() {
  app_->script("/", answer(platform::testing::readFileText(kPageFolder / "meeting.html"), "text/html; charset=utf-8"));
  foreign_->script("/frame.html", answer(platform::testing::readFileText(kPageFolder / "frame.html"), "text/html; charset=utf-8"));
  unreachable_ = "http://127.0.0.2:" + std::to_string(freePort()) + "/closed";
  foreign_->script("/agenda.html", answer("<!doctype html><title>Agenda</title><p>Agenda</p>", "text/html"));
  // The settings of this run, served as JSON: server addresses are known only now, as the ports
  // differ from run to run.
  const Object road{{"mode", options_.mode},
                    {"meeting", options_.meeting},
                    {"modelBase", app_->url("/models/")},
                    {"foreignFrame", foreign_->url("/frame.html")},
                    {"agenda", foreign_->url("/agenda.html")},
                    {"unreachable", unreachable_}};
  app_->script("/road.json", answer(to_json_text(Value(road)), "application/json"));
  // The samples are sent as their raw bytes, 4 per float in the machine's own order; one second at
  // 16 kHz is 64000 bytes.
  std::string me(reinterpret_cast<const char*>(options_.me.data()), options_.me.size() * sizeof(float));
  app_->script("/me.f32", answer(std::move(me), "application/octet-stream"));
  for (const char* step : {"hello", "frame", "started", "sent", "external", "stopped", "willQuit"})
    app_->script(std::string("/report/") + step, answer("{}", "application/json"));
}

bool ApplicationRun::registerBrowser() {
  // The desktop's default handler of web addresses, as GIO finds it through the (test's own)
  // XDG folders: a script that writes down each address.
  const char* data = std::getenv("XDG_DATA_HOME");
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // Without both folders the files would have no private place to go, so nothing is written.
  if (!data || !config) return false;
  const fs::path applications = fs::path(data) / "applications";
  fs::create_directories(applications);
  browserLog_ = fs::path(data) / "opened-in-browser.txt";
  const fs::path script = fs::path(data) / "browser.sh";
  // The script appends one line per address, which openedInBrowser() reads back. Each stream here
  // is a temporary that closes at the end of its statement, so the file is complete before the
  // next step.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << browserLog_.string() << "'\n";
  // The script must be executable to be started through the Exec line.
  fs::permissions(script, fs::perms::owner_all);
  std::ofstream(applications / "quillet-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test browser\nNoDisplay=true\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
  std::ofstream(fs::path(config) / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=quillet-test-browser.desktop\n"
         "x-scheme-handler/https=quillet-test-browser.desktop\n";
  return fs::exists(applications / "quillet-test-browser.desktop");
}

// Until the first address is opened there is no log file; reading then fails at once and the list
// is empty.
std::vector<std::string> ApplicationRun::openedInBrowser() const {
  std::vector<std::string> lines;
  std::ifstream in(browserLog_);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Blocks the calling thread until the application has ended and the driver's thread is joined,
// then returns the application's status. The limit covers the time to quit after the driver
// returns, not the driver's own work.
int ApplicationRun::run(Driver driver, std::chrono::seconds limit) {
  // The process's main loop, as in `main`: process-wide parts (the audio output watcher)
  // keep posting to it until the process ends.
  static platform::GlibMainLoop* const loop = new platform::GlibMainLoop;
  loop_ = loop;
  setAppMainLoop(*loop_);
  // The helper server's port is the user's preference.
  (void)Preferences::shared().d().set(pref::helperPort, static_cast<std::int64_t>(helperPort_));

  // The build's folders and version; the page's server as the application's origin.
  const AppConfig built = AppConfig::fromBuild();
  ShellOptions options(AppConfig{*Url::parse(app_->url("/")),
                                 OriginRules(*WebOrigin::from_string(app_->url("")), false),
                                 built.supportFolder,
                                 built.webDataFolder,
                                 built.webCacheFolder,
                                 built.version,
                                 built.build,
                                 {small_, speakers_}});
  options.processArgs = {"quillet"};
  options.help = options_.help;
  shell_ = std::make_unique<QuilletShell>(*loop_, std::move(options));

  std::promise<void> finished;
  std::thread side([this, driver = std::move(driver), limit, done = finished.get_future()]() mutable {
    driver(*this);
    // Whatever the driver did, the application ends: a quit that needs no confirmation.
    loop_->post([this] {
      // Skipped if the driver has already started a quit, so that the application is not told to
      // end twice.
      if (shell_->app() && !shell_->app()->terminating()) shell_->app()->quitConfirmed();
    });
    // The wait begins when the driver has returned. With a limit of 30 s, a driver that takes a
    // minute still leaves the application 30 s to end.
    if (done.wait_for(limit) != std::future_status::ready) giveUp("the application did not quit");
  });
  const int status = shell_->run({"quillet"});
  endedAt_ = Clock::now();
  // Must come before join(): the side thread waits for this promise and would otherwise run into
  // its limit.
  finished.set_value();
  side.join();
  return status;
}

// Runs a task on the main loop and waits for it to finish. It must be called from another thread:
// on the loop's own thread it would block the loop it waits for, until giveUp() ends the process.
void ApplicationRun::onMain(std::function<void()> task) {
  auto ran = std::make_shared<std::promise<void>>();
  auto done = ran->get_future();
  loop_->post([task = std::move(task), ran] {
    task();
    ran->set_value();
  });
  if (done.wait_for(20s) != std::future_status::ready) giveUp("the main loop did not run a task in 20 s");
}

bool ApplicationRun::quit() {
  // Taken before the action is triggered, so the time up to endedAt_ covers the whole quit.
  quitAt_ = Clock::now();
  return onMainValue<bool>([] { return platform::testing::activateApplicationAction("quit"); });
}

// Polls the server's recorded requests every 50 ms. nth counts from 0, so 1 waits for the second
// report of that step; nothing is returned when the limit passes first.
std::optional<Value> ApplicationRun::waitForReport(const std::string& step, std::chrono::seconds limit,
                                                  std::size_t nth) {
  const std::string target = "/report/" + step;
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    std::size_t seen = 0;
    for (const auto& r : app_->requests())
      if (r.method == "POST" && r.target == target && seen++ == nth) return parse_json_text(r.body);
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

std::size_t ApplicationRun::reportCount(const std::string& step) const {
  std::size_t n = 0;
  for (const auto& r : app_->requests()) n += r.method == "POST" && r.target == "/report/" + step;
  return n;
}

// Scripts the answer for this step's /go/ address, which servePage() leaves without one; a test
// calls it when the step may go ahead.
void ApplicationRun::letGo(const std::string& step) { app_->script("/go/" + step, answer("{}", "application/json")); }

std::size_t ApplicationRun::requestsUnder(const std::string& prefix) const {
  std::size_t n = 0;
  // A match at position 0 means the target begins with the prefix.
  for (const auto& r : app_->requests()) n += r.target.rfind(prefix, 0) == 0;
  return n;
}

fs::path ApplicationRun::keptFile(const std::string& stream) const {
  return MeetingAudioStore::default_root() / options_.meeting / (stream + ".pcm");
}

fs::path ApplicationRun::installedSet() const { return Preferences::supportFolder() / "models/larkspur" / small_.dir; }

// A successful connection over IPv4 loopback is the proof that something listens; it is closed
// again at once. A socket that cannot be made counts as not listening.
bool listening(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Binding to port 0 lets the system choose a free port, and getsockname() tells which. The socket
// is closed before returning, so the number is not reserved and should be used soon. Returns 0 on
// failure.
std::uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::vector<float> speech(const std::string& text) { return quillet::platform::testing::spokenSamples(text); }

std::vector<float> toneVoices(const std::vector<std::pair<int, double>>& turns) {
  // Centres of mel bins 15, 35 and 55 of 80 at 16 kHz (mel scale from 20 Hz to 8 kHz).
  static constexpr double kHz[] = {477.87, 1479.24, 3331.91};
  constexpr int kRate = 16000;
  std::vector<float> out;
  for (const auto& [speaker, seconds] : turns) {
    const std::size_t begin = out.size();
    out.resize(begin + static_cast<std::size_t>(seconds * kRate), 0.0f);
    for (double p = 0; p < seconds; p += 1.3) {
      const double stop = std::min(p + 1.0, seconds);
      for (auto i = static_cast<std::size_t>(p * kRate); i < static_cast<std::size_t>(stop * kRate); ++i) {
        const double s = static_cast<double>(i) / kRate;
        // Each burst rises and falls over 5 ms, or 80 samples; a hard edge would click and spread
        // energy over other frequencies.
        const double fade = std::min({1.0, (s - p) / 0.005, (stop - s) / 0.005});
        out[begin + i] = static_cast<float>(0.3 * fade * std::sin(2 * std::numbers::pi * kHz[speaker] * s));
      }
    }
  }
  return out;
}

// Writes 16-bit mono PCM at 16 kHz. The numbers go out in the machine's own byte order, which
// matches the format's little-endian fields on a little-endian machine.
bool writeWav(const fs::path& path, const std::vector<float>& samples) {
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  // The size counts what follows this field: 36 bytes of header and the data. One second of sound
  // is 32000 bytes, giving 32036.
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  // Format 1 is plain PCM, and the next 1 is the channel count. The byte rate below must agree
  // with the rest: 16000 samples of 2 bytes are 32000 bytes a second.
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  for (float s : samples) {
    // Clamping comes before the conversion: 1.5 would become about 49151, which does not fit 16
    // bits. Full scale is 32767 in both directions.
    const auto v = static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
    out.write(reinterpret_cast<const char*>(&v), 2);
  }
  // A stream that failed to open or to write stays failed, so this one test covers the steps
  // above.
  return static_cast<bool>(out);
}

}  // namespace quillet::e2e
