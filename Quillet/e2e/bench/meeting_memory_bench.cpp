// Resident memory of the whole application (this process and the web engine's processes it
// started) over an hour-long meeting, fed faster than real time: the stand-in page sends its
// speech, again and again, as "me" and "room" microphone audio through the bridge, the
// capture coordinator, the streaming engine (synthetic set) and the kept audio, a minute at a
// time, waiting after each minute until both streams' lines have caught up. System audio
// cannot be played faster than real time, so the second stream comes from the page too.
// Counters: resident megabytes after 5 minutes and at the end, the growth between them, and
// the application's own process apart from the web engine's.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>

#include "application_run.h"
#include "testing/temp_folder.h"

namespace quillet::e2e {
namespace {

using namespace std::chrono_literals;

// Resident bytes of this process and the web engine's processes below it (the display,
// bus and sound server the run started are not the application).
struct Resident {
  std::int64_t application = 0;  // this process
  std::int64_t web = 0;          // the web engine's processes
};
Resident residentOfTree() {
  std::map<int, int> parent;
  std::map<int, std::int64_t> resident;
  std::map<int, std::string> name;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* e = readdir(proc)) {
      const int pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream status("/proc/" + std::to_string(pid) + "/status");
      std::string line;
      std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name[pid]);
      while (std::getline(status, line)) {
        if (line.rfind("PPid:", 0) == 0) parent[pid] = std::atoi(line.c_str() + 5);
        if (line.rfind("VmRSS:", 0) == 0) resident[pid] = std::atoll(line.c_str() + 6) * 1024;
      }
    }
    closedir(proc);
  }
  auto below = [&](int pid) {
    for (int p = pid; p > 1; p = parent.count(p) ? parent[p] : 0)
      if (p == getpid()) return true;
    return false;
  };
  Resident total;
  for (const auto& [pid, bytes] : resident) {
    if (pid == getpid()) total.application += bytes;
    else if (below(pid) && name[pid].rfind("WebKit", 0) == 0) total.web += bytes;
  }
  return total;
}

// Private user folders for the run, as the test main gives every test.
struct UserFolders {
  platform::testing::TempFolder root{"quillet-e2e-bench"};
  UserFolders() {
    for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
      const auto folder = root.path() / variable;
      std::filesystem::create_directories(folder);
      setenv(variable, folder.c_str(), 1);
    }
  }
};

void BM_OneHourMeetingResidentMemory(benchmark::State& state) {
  const int minutes = static_cast<int>(state.range(0));
  for (auto _ : state) {
    UserFolders folders;
    RunOptions options;
    options.mode = "hour";
    options.minutes = minutes;
    options.me = speech("hello world, this is a test of the speech engine");
    ApplicationRun app(options);
    if (options.me.empty() || !app.start()) {
      state.SkipWithError(options.me.empty() ? "espeak-ng or sox is missing" : app.error().c_str());
      return;
    }
    std::vector<double> megabytes, application;
    int caughtUp = 0;
    app.run(
        [&](ApplicationRun& r) {
          if (!r.waitForReport("started", 120s)) return;
          for (int m = 0; m < minutes; ++m) {
            const auto report = r.waitForReport("minute", 300s, static_cast<std::size_t>(m));
            if (!report) return;
            caughtUp += read_bool(*report->if_object(), "caughtUp") == true;
            const Resident now = residentOfTree();
            megabytes.push_back(static_cast<double>(now.application + now.web) / (1 << 20));
            application.push_back(static_cast<double>(now.application) / (1 << 20));
            r.letGo("minute-" + std::to_string(m));
          }
          r.quit();
          r.waitForReport("willQuit", 10s);
        },
        std::chrono::seconds(60));
    if (megabytes.size() < static_cast<std::size_t>(minutes)) {
      state.SkipWithError("the meeting did not run to its end");
      return;
    }
    const double early = megabytes[std::min<std::size_t>(4, megabytes.size() - 1)];
    state.counters["rss_5min_MB"] = early;
    state.counters["rss_end_MB"] = megabytes.back();
    state.counters["growth_after_5min_MB"] = megabytes.back() - early;
    state.counters["minutes_caught_up"] = caughtUp;
    state.counters["app_process_5min_MB"] = application[std::min<std::size_t>(4, application.size() - 1)];
    state.counters["app_process_end_MB"] = application.back();
    std::ostringstream all;
    for (double mb : megabytes) all << static_cast<int>(mb) << ' ';
    state.SetLabel("MB per minute: " + all.str());
  }
}
// The hour. One run per process: the shared preferences and model store stay bound to the
// first run's folders, so a second run in the same process would not start afresh.
BENCHMARK(BM_OneHourMeetingResidentMemory)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quillet::e2e
