// Time from launch to the first window on the screen: the installed application against a
// minimal WebKitGTK program (one window with one web view loading about:blank), in one run.
//
// The build is installed as a user gets it (`cmake --install --strip`, staged under the user's
// cache folder, outside every temporary folder, so that it runs as an installed copy; its
// share folder first in XDG_DATA_DIRS, as /usr/share is for a package). Both programs run
// on a private Xvfb display and session bus with an unlocked gnome-keyring (holding no saved
// session), in the same private user folders, without a window manager. A program's time is
// from just before it is forked to the MapNotify of its first top-level window (a child of the
// root with its process id in _NET_WM_PID), seen by this process's own X connection; the
// program is then ended with SIGTERM and waited for.
//
// One untimed run of each first (it makes the user folders and caches), then rounds of one run
// of each, the order swapped every round so that neither always goes first. Reports each
// program's min / median / max milliseconds and the application's time over the minimal
// program's in the same round (its min / median / max), then every round's ratio in order.
// QUILLET_STARTUP_ROUNDS sets the rounds (15 unless set). Needs Xvfb, dbus-daemon and
// gnome-keyring-daemon; built, never run by CTest.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/desktop_session.h"
#include "testing/first_map_watch.h"
#include "testing/staged_install.h"
#include "testing/temp_folder.h"

namespace quillet::e2e {
namespace {

namespace fs = std::filesystem;
namespace pt = platform::testing;
using namespace std::chrono_literals;

int rounds() {
  const char* set = std::getenv("QUILLET_STARTUP_ROUNDS");
  return set ? std::max(1, std::atoi(set)) : 15;
}

// One program as the benchmark starts it.
struct Program {
  std::string name;
  std::vector<std::string> argv;
  std::vector<double> ms;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_FirstMappedWindow(benchmark::State& state) {
  pt::DesktopSession session;
  pt::XvfbDisplay* display = session.display();
  if (!display || !session.bus() || !session.keyring()) return state.SkipWithError(session.error().c_str());
  pt::UserCacheFolder stage("quillet-startup-bench");
  if (stage.path().empty()) return state.SkipWithError(stage.error().c_str());
  std::string why;
  const fs::path prefix = pt::stageInstall(CMAKE_COMMAND, QUILLET_BUILD_DIR, stage.path(), true, &why);
  if (prefix.empty()) return state.SkipWithError(("cmake --install failed: " + why).c_str());
  pt::FirstMapWatch watch(display->display());
  if (!watch.ok()) return state.SkipWithError(watch.error().c_str());

  pt::TempFolder user("quillet-startup-bench");
  pt::ChildOptions options;
  options.unsetEnv = {"LD_LIBRARY_PATH"};
  options.outputPath = (user / "output.txt").string();
  for (const char* variable : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) {
    fs::create_directories(user / variable);
    options.env.emplace_back(variable, (user / variable).string());
  }
  const char* dataDirs = std::getenv("XDG_DATA_DIRS");
  options.env.emplace_back("XDG_DATA_DIRS", (prefix / "share").string() + ":" +
                                                (dataDirs && *dataDirs ? dataDirs : "/usr/local/share:/usr/share"));

  std::vector<Program> programs{{"minimal WebKitGTK", {QUILLET_MINIMAL_WEB_WINDOW}, {}},
                                {"quillet (installed)", {(prefix / "bin/quillet").string()}, {}}};
  // One run: milliseconds from the fork to the first map, or none when no window came.
  auto runOnce = [&](const Program& program) -> std::optional<double> {
    options.argv = program.argv;
    const auto started = pt::FirstMapWatch::Clock::now();
    const pid_t pid = pt::startChild(options);
    if (pid <= 0) return std::nullopt;
    const auto mapped = watch.waitForMap(pid, std::chrono::milliseconds(60s));
    pt::stopChild(pid, 5000ms);
    // The web processes it started end with it; let them go before the next run.
    std::this_thread::sleep_for(300ms);
    if (!mapped) return std::nullopt;
    return std::chrono::duration<double, std::milli>(*mapped - started).count();
  };

  const int n = rounds();
  for (auto _ : state) {
    for (auto& p : programs) {
      if (!runOnce(p)) return state.SkipWithError((p.name + " showed no window; see " + options.outputPath).c_str());
    }
    std::vector<double> ratios;
    for (int round = 0; round < n; ++round) {
      std::array<std::optional<double>, 2> ms;
      for (size_t k = 0; k < programs.size(); ++k) {
        const size_t which = (k + static_cast<size_t>(round)) % programs.size();
        ms[which] = runOnce(programs[which]);
        if (!ms[which]) {
          return state.SkipWithError((programs[which].name + " showed no window; see " + options.outputPath).c_str());
        }
      }
      for (size_t k = 0; k < programs.size(); ++k) programs[k].ms.push_back(*ms[k]);
      ratios.push_back(*ms[1] / *ms[0]);
    }
    std::printf("%-22s %9s %9s %9s\n", "first mapped window", "min ms", "median", "max");
    for (const auto& p : programs) {
      std::printf("%-22s %9.1f %9.1f %9.1f\n", p.name.c_str(), *std::min_element(p.ms.begin(), p.ms.end()),
                  median(p.ms), *std::max_element(p.ms.begin(), p.ms.end()));
    }
    std::printf("%-22s %9.3f %9.3f %9.3f\n", "quillet / minimal", *std::min_element(ratios.begin(), ratios.end()),
                median(ratios), *std::max_element(ratios.begin(), ratios.end()));
    std::printf("ratio per round:");
    for (double r : ratios) std::printf(" %.3f", r);
    std::printf("\n");
    state.counters["minimal_median_ms"] = median(programs[0].ms);
    state.counters["quillet_median_ms"] = median(programs[1].ms);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_median"] = median(ratios);
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  }
}
BENCHMARK(BM_FirstMappedWindow)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace quillet::e2e
