// Decoding and encoding one page chunk of the largest size: 80000 samples, whose
// Base64 text is 426,668 characters.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "quillet/pcm_codec.h"

namespace {

// A sine of amplitude 0.5, identical on every call, so runs work on the same data.
std::vector<float> chunk() {
  std::vector<float> samples(80000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = std::sin(static_cast<float>(i) * 0.01f) * 0.5f;
  return samples;
}

void BM_Decode80000Samples(benchmark::State& state) {
  // Encoded before the loop, so only decoding is timed.
  const std::string text = quillet::PCMCodec::encode(chunk());
  for (auto _ : state) {
    auto samples = quillet::PCMCodec::decode(text);
    benchmark::DoNotOptimize(samples);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["chars"] = static_cast<double>(text.size());
}
BENCHMARK(BM_Decode80000Samples);

void BM_Encode80000Samples(benchmark::State& state) {
  const std::vector<float> samples = chunk();
  for (auto _ : state) {
    auto text = quillet::PCMCodec::encode(samples);
    benchmark::DoNotOptimize(text);
  }
  // Counts 4 bytes per float, 320,000 per iteration, whereas the decode benchmark counts Base64
  // characters, 426,668; the two byte rates therefore have different bases.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * samples.size() * 4));
}
BENCHMARK(BM_Encode80000Samples);

}  // namespace
