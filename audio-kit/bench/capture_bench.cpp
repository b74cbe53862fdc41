// Cost of the capture path per second of audio: 48 kHz stereo blocks of 10 ms mixed to mono,
// resampled to 16 kHz, cut into 1600-sample frames with their level. One iteration is one
// second of audio, so its CPU time over 10 ms is the share of one core in percent; the goal
// is under 1% (10 ms).
#include <benchmark/benchmark.h>

#include <cmath>

#include "capture_pipeline.h"
#include "quillet/audiokit/system_audio_capture.h"
#include "testing/fake_system_audio.h"
#include "testing/manual_loop.h"

namespace quillet::audiokit {
namespace {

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

// The whole capture over a scripted backend: each block is copied and handed over as a
// task, as the sound server's thread hands it to the capture queue.
void BM_SystemAudioCapturePerSecond(benchmark::State& state) {
  const std::vector<float> second = stereoSecond();
  auto loop = std::make_shared<platform::testing::ManualLoop>();
  auto script = std::make_shared<platform::testing::FakeSystemAudio::Script>();
  SystemAudioCapture capture(*loop, std::make_unique<platform::testing::FakeSystemAudio>(script), loop);
  capture.onFrame = [](const std::vector<uint8_t>& f) { benchmark::DoNotOptimize(f.data()); };
  capture.start();
  for (auto _ : state) {
    for (size_t off = 0; off < second.size(); off += 960)
      platform::testing::FakeSystemAudio::deliver(*script, std::vector<float>(second.begin() + off, second.begin() + off + 960));
    loop->runUntilIdle();
  }
  capture.stop();
}
BENCHMARK(BM_SystemAudioCapturePerSecond)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillet::audiokit
