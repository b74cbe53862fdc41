// The phrase segmenter over one hour of 16 kHz audio with speech and pauses.
// Goal: at least 1000 times real time. The counter "x_realtime" is seconds of audio
// segmented per second of wall time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "quillet/phrase_segmenter.h"

namespace {

std::vector<float> hour_of_talk() {
  std::vector<float> audio(16000 * 3600);
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < audio.size(); ++i) {
    noise = noise * 1664525u + 1013904223u;
    const float hiss = (static_cast<float>(noise >> 8) / 16777216.0f - 0.5f) * 0.004f;
    // 7 s of speech-like tone, then 3 s of quiet, over and over.
    const bool talking = (i / 16000) % 10 < 7;
    audio[i] = hiss + (talking ? 0.2f * std::sin(0.07f * static_cast<float>(i % 16000)) : 0.0f);
  }
  return audio;
}

void BM_SegmentOneHour(benchmark::State& state) {
  static const std::vector<float> audio = hour_of_talk();
  const std::size_t piece = 1600;  // 100 ms pushes, as a capture delivers them
  std::size_t phrases = 0;
  for (auto _ : state) {
    quillet::PhraseSegmenter segmenter([&](quillet::SpeechPhrase p) {
      benchmark::DoNotOptimize(p.samples.data());
      ++phrases;
    });
    for (std::size_t at = 0; at < audio.size(); at += piece) {
      segmenter.push(audio.data() + at, std::min(piece, audio.size() - at));
    }
    segmenter.flush();
  }
  state.counters["phrases"] = static_cast<double>(phrases) / static_cast<double>(state.iterations());
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * 3600.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SegmentOneHour)->Unit(benchmark::kMillisecond);

}  // namespace
