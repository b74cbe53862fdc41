// Latency from a 100 ms system-audio frame entering the capture to the transcript line whose
// last audio it carried reaching the page, and the speech model's own share of it, in one run.
//
// What runs is the application's road on its real GLib main loop: a system-audio source (the
// platform's test backend) hands 48 kHz stereo frames of 100 ms, every 100 ms at real pace, to
// the real capture and session, which mix and resample them to 16 kHz mono; the capture
// coordinator feeds them to the application's streaming engine (synthetic test models, shipped
// with it), whose lines go through the real bridge host to a page view. The audio is
// espeak-ng phrases, each followed by a second of silence, with a faint dither so that no
// frame of it is all zeros: the capture pads silence in frames of zeros.
//
// A line "reaches the page" when the bridge host hands it to the view. Its last audio is the
// sample at its end time; every call into the speech core is timed where it runs (TimedCore),
// and the audio it carried shows which frame that sample came from (padded frames are
// all zeros and belong to no frame). Per final line: "whole" is from that frame's hand-over to
// the capture to the line at the page; "model" is the time spent inside the core's calls
// (adding audio and passes) in that same span; "beyond_model" is the difference. The whole
// includes the wait for the silence after the phrase that lets the model end the line and for
// the pass that ends it; "after_core" is from the end of the core call that brought the line
// (the last to end before it reached the page) to the page: the engine's queue, the main loop
// and the bridge. Counters: 50th and 95th percentiles and the largest value of each, in
// milliseconds, and the lines, the lines that could not be matched to a frame, the updates of
// lines not yet final that reached the page, and the padded frames; each run
// is repeated, with the least, median and greatest of each counter over the runs.
// QUILLET_FRAME_SECONDS sets the audio's length (40 s unless set).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "bench_extremes.h"
#include "testing/meeting_audio_test_support.h"
#include "testing/spoken_audio.h"

namespace quillet::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TimedCore;
using FakeAudio = platform::testing::FakeSystemAudio;

constexpr std::size_t kFrame = 4800 * 2;  // 100 ms of 48 kHz stereo, interleaved

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Phrases at 48 kHz stereo with a second of silence after each, `seconds` long in whole
// frames, dithered at about -80 dB.
std::vector<float> phrases(double seconds) {
  const std::vector<float> said = platform::testing::spokenSamples("hello world, this is a test of the speech engine", 48000, 2);
  std::vector<float> out;
  while (!said.empty() && out.size() < static_cast<std::size_t>(seconds * 96000)) {
    out.insert(out.end(), said.begin(), said.end());
    out.resize(out.size() + 96000, 0.0f);
  }
  out.resize(out.size() - out.size() % kFrame);
  std::uint32_t seed = 1;
  for (float& s : out) {
    seed = seed * 1664525u + 1013904223u;
    s += (static_cast<float>(seed >> 16) / 65536.0f - 0.5f) * 2e-4f;
  }
  return out;
}

double audioSeconds() {
  const char* set = std::getenv("QUILLET_FRAME_SECONDS");
  if (!set) return 40.0;
  // from_chars reads "7.5" in every locale; atof follows the one GTK set.
  double seconds = 0;
  std::from_chars(set, set + std::strlen(set), seconds);
  return std::max(5.0, seconds);
}

// A transcript line as it reached the page.
struct Arrival {
  Clock::time_point at;
  double end = 0;
  bool final = false;
};

void BM_SystemFrameToPageLine(benchmark::State& state) {
  const std::vector<float> audio = phrases(audioSeconds());
  if (audio.empty()) return state.SkipWithError("espeak-ng or sox is missing");
  static platform::GlibMainLoop* const loop = new platform::GlibMainLoop;  // one per process
  for (auto _ : state) {
    (void)TimedCore::taken();
    auto road = std::make_unique<testing::NativeLiveRoad>(*loop, QUILLET_TEST_MODELS_DIR);
    std::vector<Arrival> arrivals;  // main loop, as is the count below
    road->page->view.onMessage = [&](const std::string& json) {
      const auto at = Clock::now();
      const auto v = parse_json_text(json);
      const Object* m = v ? v->if_object() : nullptr;
      const Object* p = m ? read_object(*m, "payload") : nullptr;
      if (!p || read_string(*m, "type") != "transcribe.line" || read_string(*p, "stream") != "them") return;
      arrivals.push_back(Arrival{at, read_double(*p, "end").value_or(0), read_bool(*p, "final").value_or(false)});
    };
    std::vector<Clock::time_point> entered;
    Clock::time_point stoppedAt{};
    std::string failed;
    testing::runBeside(
        *loop,
        [&] {
          testing::LivePage& page = *road->page;
          if (!page.ask("transcribe.prepare", {{"streams", Array{Value(Object{{"speakers", false}})}}}) ||
              !page.ask("audio.start", {{"frames", false}}) || !page.ask("transcribe.start", {{"stream", "them"}})) {
            failed = "the capture did not start";
            return;
          }
          auto due = Clock::now();
          for (std::size_t at = 0; at < audio.size(); at += kFrame) {
            std::this_thread::sleep_until(due);
            due += 100ms;
            entered.push_back(Clock::now());
            FakeAudio::deliver(*road->road->audio, std::vector<float>(audio.begin() + static_cast<long>(at),
                                                                       audio.begin() + static_cast<long>(at + kFrame)));
          }
          // The last phrase's silence is in the audio; its pass, the loop and the bridge follow.
          std::this_thread::sleep_for(2s);
          stoppedAt = Clock::now();
          page.ask("transcribe.stop", {{"stream", "them"}});
          page.event("audio.stop", {});
        },
        [&] { road.reset(); });
    if (!failed.empty()) return state.SkipWithError(failed.c_str());

    // The stream that was fed: the one with the most audio.
    std::vector<TimedCore::Stream> streams = TimedCore::taken();
    if (streams.empty()) return state.SkipWithError("the core got no audio");
    const TimedCore::Stream& fed = *std::max_element(
        streams.begin(), streams.end(), [](const auto& a, const auto& b) { return a.samples < b.samples; });
    // The frame each block of the stream came from; padded blocks came from none.
    std::vector<long> frameOf(fed.heard.size(), -1);
    long frames = 0;
    for (std::size_t b = 0; b < fed.heard.size(); ++b)
      if (fed.heard[b]) frameOf[b] = frames++;

    std::vector<double> whole, model, beyond, afterCore;
    int unmatched = 0, updates = 0;
    for (const Arrival& a : arrivals) {
      if (!a.final || a.at >= stoppedAt) continue;
      const auto last = static_cast<std::size_t>(std::max(0.0, std::round(a.end * 16000) - 1));
      std::size_t b = std::min(last / TimedCore::kBlock, frameOf.size() - 1);
      while (b > 0 && frameOf[b] < 0) --b;
      if (frameOf[b] < 0 || static_cast<std::size_t>(frameOf[b]) >= entered.size()) {
        ++unmatched;
        continue;
      }
      const Clock::time_point from = entered[static_cast<std::size_t>(frameOf[b])];
      whole.push_back(milliseconds(a.at - from));
      model.push_back(milliseconds(TimedCore::within(fed, from, a.at)));
      beyond.push_back(whole.back() - model.back());
      // The call that brought the line: the last to end before it reached the page.
      Clock::time_point lastCall = from;
      for (const auto& c : fed.calls)
        if (c.end <= a.at) lastCall = std::max(lastCall, c.end);
      afterCore.push_back(milliseconds(a.at - lastCall));
    }
    for (const Arrival& a : arrivals) updates += !a.final && a.at < stoppedAt;
    state.counters["lines"] = static_cast<double>(whole.size());
    state.counters["unmatched"] = unmatched;
    state.counters["updates"] = updates;
    state.counters["padded_frames"] = static_cast<double>(fed.heard.size()) - static_cast<double>(frames);
    for (const auto& [name, v] : {std::pair{"whole", &whole}, {"model", &model}, {"beyond_model", &beyond}, {"after_core", &afterCore}}) {
      state.counters[std::string(name) + "_p50_ms"] = percentile(*v, 0.5);
      state.counters[std::string(name) + "_p95_ms"] = percentile(*v, 0.95);
      state.counters[std::string(name) + "_max_ms"] = v->empty() ? 0 : *std::max_element(v->begin(), v->end());
    }
  }
}
BENCHMARK(BM_SystemFrameToPageLine)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kSecond)
    ->Apply(quillet::bench::extremes);

}  // namespace
}  // namespace quillet::e2e
