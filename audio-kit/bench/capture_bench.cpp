// Cost of system audio capture per second of audio.
//
// BM_CapturePipelinePerSecond: the audio path alone (48 kHz stereo blocks of 10 ms mixed
// to mono, resampled to 16 kHz, cut into 1600-sample frames with their level); one
// iteration is one second of audio.
//
// BM_PulseCaptureAgainstParecord: the application's own road on a private PulseAudio
// daemon (SystemAudioCapture over the PulseAudio backend on its serial queue, recording the
// default sink's monitor while noise plays into the sink) against `parecord` recording the
// same monitor in the same format with the latency the capture asks for (20 ms). Each round
// runs the two in turn (alternating which goes first) for kWindow after a warm-up and
// reads the CPU time each spent meanwhile (every thread, from the scheduler's account; on
// the capture's side, every thread but the one measuring).
// The sound server's delivery varies from round to round more than the two sides differ,
// so there are nine rounds, and each capture round also prints its threads' shares (the
// sound server client's loop, the capture queue, the rest).
// Counters: CPU milliseconds per second of audio (min/median/max over the rounds) for
// both, and their ratio per round (capture / parecord). Goal: ratio median 1.2 or less.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "capture_pipeline.h"
#include "quillet/audiokit/system_audio_capture.h"
#include "testing/manual_loop.h"
#include "testing/pulse_server.h"

namespace quillet::audiokit {
namespace {

using namespace std::chrono_literals;
using platform::testing::PrivatePulseServer;

std::vector<float> stereoSecond() {
  std::vector<float> s(48000 * 2);
  for (int i = 0; i < 48000; ++i) {
    s[2 * i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * i / 48000.0));
    s[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * M_PI * 1250 * i / 48000.0));
  }
  return s;
}

// The audio path alone.
void BM_CapturePipelinePerSecond(benchmark::State& state) {
  const std::vector<float> second = stereoSecond();
  CapturePipeline pipeline;
  pipeline.onFrame = [](const std::vector<uint8_t>& f) { benchmark::DoNotOptimize(f.data()); };
  pipeline.onLevel = [](float level) { benchmark::DoNotOptimize(level); };
  if (!pipeline.configure(48000, false).ok()) state.SkipWithError("no converter");
  pipeline.resetClock(0);
  for (auto _ : state) {
    for (size_t off = 0; off < second.size(); off += 960)
      pipeline.handleInput({platform::AudioBuffer{second.data() + off, 960 * sizeof(float), 2}}, 0);
  }
}
BENCHMARK(BM_CapturePipelinePerSecond)->Unit(benchmark::kMillisecond);

constexpr auto kWarmUp = 1s;
constexpr auto kWindow = 10s;
constexpr int kRounds = 9;
constexpr int kLatencyMs = 20;  // the fragment the capture asks the sound server for

// CPU time of each thread of process `pid` so far, in nanoseconds, by thread id with its
// name. Threads that ended are not counted, so read it while the process runs. The thread
// that measures is left out: its reading of these files is the benchmark's own work, which
// for parecord falls outside the process measured.
std::map<std::string, double> threadCpuNs(pid_t pid) {
  std::map<std::string, double> out;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  const std::string self = std::to_string(gettid());
  DIR* dir = opendir(tasks.c_str());
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.' || e->d_name == self) continue;
    std::ifstream in(tasks + "/" + e->d_name + "/schedstat");
    std::ifstream nameFile(tasks + "/" + e->d_name + "/comm");
    std::string name;
    std::getline(nameFile, name);
    double ns = 0;
    if (in >> ns) out[std::string(e->d_name) + " " + name] = ns;
  }
  closedir(dir);
  return out;
}

// CPU milliseconds per second of audio that `pid` spends over one window; with `threads`,
// each thread's share is printed as well.
double msPerSecond(pid_t pid, bool threads = false) {
  const auto before = threadCpuNs(pid);
  std::this_thread::sleep_for(kWindow);
  const auto after = threadCpuNs(pid);
  const double seconds = std::chrono::duration<double>(kWindow).count();
  double total = 0;
  std::string shares;
  for (const auto& [thread, ns] : after) {
    const auto was = before.find(thread);
    const double ms = (ns - (was == before.end() ? 0 : was->second)) / 1e6 / seconds;
    total += ms;
    char line[96];
    std::snprintf(line, sizeof line, " %s %.3f", thread.substr(thread.find(' ') + 1).c_str(), ms);
    shares += line;
  }
  if (threads) std::fprintf(stderr, "  capture threads (ms/s):%s\n", shares.c_str());
  return total;
}

double measureParecord(const PrivatePulseServer& server, bool* ok) {
  const std::string monitor = std::string(PrivatePulseServer::kSinkName) + ".monitor";
  const pid_t pid = server.spawn({"parecord", "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                                  "--latency-msec=" + std::to_string(kLatencyMs), "-d", monitor, "/dev/null"});
  if (pid < 0) {
    *ok = false;
    return 0;
  }
  std::this_thread::sleep_for(kWarmUp);
  const double ms = msPerSecond(pid);
  PrivatePulseServer::stopProcess(pid);
  return ms;
}

double measureCapture(bool* ok) {
  platform::testing::ManualLoop main;
  std::atomic<int> frames{0};
  SystemAudioCapture capture(main);
  capture.onFrame = [&](const std::vector<uint8_t>& f) {
    benchmark::DoNotOptimize(f.data());
    frames.fetch_add(1, std::memory_order_relaxed);
  };
  capture.onLevel = [](float level) { benchmark::DoNotOptimize(level); };
  try {
    capture.start();
  } catch (const CaptureError&) {
    *ok = false;
    return 0;
  }
  std::this_thread::sleep_for(kWarmUp);
  const int framesBefore = frames.load();
  const double ms = msPerSecond(getpid(), true);
  const int framesInWindow = frames.load() - framesBefore;
  capture.stop();
  // Ten frames a second: the capture really recorded the whole window.
  const auto expected = std::chrono::duration_cast<std::chrono::milliseconds>(kWindow).count() / 100;
  if (framesInWindow < expected - 2 || framesInWindow > expected + 2) *ok = false;
  return ms;
}

struct Spread {
  double min, median, max;
};

Spread spread(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

void BM_PulseCaptureAgainstParecord(benchmark::State& state) {
  PrivatePulseServer server;
  if (!server.start()) return state.SkipWithError(("no private PulseAudio daemon: " + server.error()).c_str());
  // Quiet noise into the sink for the whole run, so the monitor carries sound.
  const pid_t player = server.spawn({"pacat", "--playback", "--raw", "--format=s16le", "--rate=48000",
                                     "--channels=2", "--volume=8192", "-d", PrivatePulseServer::kSinkName,
                                     "/dev/urandom"});
  std::vector<double> ours, theirs, ratios;
  bool ok = player > 0;
  for (auto _ : state) {
    for (int round = 0; round < kRounds && ok; ++round) {
      double capture = 0, parecord = 0;
      if (round % 2 == 0) {
        parecord = measureParecord(server, &ok);
        capture = measureCapture(&ok);
      } else {
        capture = measureCapture(&ok);
        parecord = measureParecord(server, &ok);
      }
      ours.push_back(capture);
      theirs.push_back(parecord);
      ratios.push_back(parecord > 0 ? capture / parecord : 0);
      std::fprintf(stderr, "round %d: capture %.3f ms/s, parecord %.3f ms/s, ratio %.2f\n", round + 1, capture,
                   parecord, ratios.back());
    }
  }
  if (player > 0) PrivatePulseServer::stopProcess(player);
  if (!ok || ours.empty()) return state.SkipWithError("capture or parecord did not record");
  const Spread o = spread(ours), t = spread(theirs), r = spread(ratios);
  state.counters["capture_ms_per_s_min"] = o.min;
  state.counters["capture_ms_per_s_median"] = o.median;
  state.counters["capture_ms_per_s_max"] = o.max;
  state.counters["parecord_ms_per_s_min"] = t.min;
  state.counters["parecord_ms_per_s_median"] = t.median;
  state.counters["parecord_ms_per_s_max"] = t.max;
  state.counters["ratio_min"] = r.min;
  state.counters["ratio_median"] = r.median;
  state.counters["ratio_max"] = r.max;
}
BENCHMARK(BM_PulseCaptureAgainstParecord)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quillet::audiokit
