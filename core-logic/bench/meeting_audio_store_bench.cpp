// Appending 16 kHz float audio to the kept store: conversion to 16-bit and the write.
// Goal: at least 500 times real time per stream on one core. The counter "x_realtime"
// is seconds of audio kept per second of wall time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "quillet/meeting_audio_store.h"
#include "testing/temp_folder.h"

namespace {

void BM_AppendKeptAudio(benchmark::State& state) {
  quillet::testing::TempFolder temp;
  quillet::MeetingAudioStore store(temp.path() / "Meetings");
  store.begin("6f1c2b8e-3d4a-4e5f-9a0b-1c2d3e4f5a6b");
  const auto chunk = static_cast<std::size_t>(state.range(0));
  std::vector<float> samples(chunk);
  for (std::size_t i = 0; i < chunk; ++i) samples[i] = 0.8f * std::sin(0.05f * static_cast<float>(i));
  std::int64_t written = 0;
  for (auto _ : state) {
    store.append("them", samples);
    written += static_cast<std::int64_t>(chunk);
    // Keep the file from growing without bound over long runs.
    if (written >= 16000 * 600) {
      state.PauseTiming();
      store.discard("6f1c2b8e-3d4a-4e5f-9a0b-1c2d3e4f5a6b");
      store.begin("6f1c2b8e-3d4a-4e5f-9a0b-1c2d3e4f5a6b");
      written = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(chunk));
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(chunk) / 16000.0,
      benchmark::Counter::kIsRate);
}
// Chunks of 10 ms, 100 ms (a typical capture buffer) and 1 s.
BENCHMARK(BM_AppendKeptAudio)->Arg(160)->Arg(1600)->Arg(16000);

}  // namespace
