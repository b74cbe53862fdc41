// The capture coordinator's cost: the work per 100 ms system audio frame (level and hand-off
// on the capture queue; stream check, kept append and feed on the page queue; fake engine,
// real store; goal: under 1 % of the frame, 1 ms), timed from the frame's delivery until
// both queues have handled it, and the time to feed 20 held minutes when "them" opens, from
// the request until its answer (goal: under 250 ms).
#include <benchmark/benchmark.h>

#include "testing/meeting_audio_test_support.h"

namespace {

using quillet::Object;
using quillet::testing::CaptureRig;
using quillet::testing::FakePage;

void startCapture(CaptureRig& r, FakePage& page, bool openThem) {
  r.loop.runUntilIdle();
  page.request("audio.start", Object{{"frames", false}});
  page.event("audio.keep", Object{{"meeting", "0b0c5a2e-3f4d-4c1b-9a7e-2d1f0c9b8a7e"}});
  if (openThem) page.request("transcribe.start", Object{{"stream", "them"}});
  r.settle();
}

void BM_SystemFrameToEngineAndKeptAudio(benchmark::State& state) {
  CaptureRig r;
  FakePage page{r.loop, r.coordinator};
  startCapture(r, page, true);
  const std::vector<float> frame(1600, 0.1f);
  std::size_t frames = 0;
  for (auto _ : state) {
    r.play(frame);
    if (++frames % 6000 == 0) {  // keep the fake engine's record small
      std::lock_guard lock(r.streaming->mu);
      r.streaming->feeds.clear();
    }
    page.view.scriptCalls().clear();
  }
}
BENCHMARK(BM_SystemFrameToEngineAndKeptAudio)->Unit(benchmark::kMicrosecond);

void BM_FlushTwentyHeldMinutes(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto r = std::make_unique<CaptureRig>();
    auto page = std::make_unique<FakePage>(r->loop, r->coordinator);
    startCapture(*r, *page, false);
    for (int second = 0; second < 20 * 60; ++second) {
      r->play(std::vector<float>(16000, 0.1f));
    }
    page->request("transcribe.start", Object{{"stream", "them"}});
    state.ResumeTiming();
    r->settle();  // the stream opens, the held audio is fed and the start is answered
    state.PauseTiming();
    page.reset();
    r.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FlushTwentyHeldMinutes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
