// Speed of the work around the model runs on the generated synthesis set. Per utterance
// of a streamed reply (push, split, G2P reading, runs, chunk records, copies) and per
// one-shot synthesis, the counter "outside_share" is the part of the processor time spent
// outside ONNX Runtime's calls; the goal is below 0.05 (5%). The runtime runs
// single-threaded here, so the calling thread does all the work and a busy machine does not
// blur the measure ("outside_share_wall" is the same by wall time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "larkspur-c-api/larkspur-c-api.h"
#include "larkspur-synthesizer/onnx_model.h"
#include "larkspur-synthesizer/synthesis_test_support.h"

namespace larkspur {
namespace {

const char* const kSentence = "The quick brown fox jumps over the lazy dog near the river bank. ";

// Times `body` per iteration and reports the share outside model runs.
template <typename Body>
void measure(benchmark::State& state, Body&& body) {
  setenv("LARKSPUR_ORT_SINGLE_THREAD", "1", 1);
  const int32_t handle = testing::make_synthesizer();
  if (handle < 0) {
    state.SkipWithError("the generated synthesis set did not load");
    return;
  }
  int64_t wall = 0, model = 0, cpu = 0, model_cpu = 0;
  for (auto _ : state) {
    const int64_t model_before = OnnxModel::run_nanoseconds();
    const int64_t model_cpu_before = OnnxModel::run_cpu_nanoseconds();
    const int64_t cpu_before = thread_cpu_nanoseconds();
    const auto started = std::chrono::steady_clock::now();
    body(handle);
    wall += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
    cpu += thread_cpu_nanoseconds() - cpu_before;
    model += OnnxModel::run_nanoseconds() - model_before;
    model_cpu += OnnxModel::run_cpu_nanoseconds() - model_cpu_before;
  }
  larkspur_free_tts_synthesizer(handle);
  state.counters["outside_share"] = cpu > 0 ? double(cpu - model_cpu) / double(cpu) : 0;
  state.counters["outside_share_wall"] = wall > 0 ? double(wall - model) / double(wall) : 0;
}

void streamed_utterance(benchmark::State& state) {
  measure(state, [](int32_t handle) {
    larkspur_tts_push_text(handle, kSentence);
    larkspur_tts_end_input(handle);
    const larkspur_tts_chunk_t* chunk = nullptr;
    std::vector<float> copy;
    while (larkspur_tts_next_chunk(handle, 0, &chunk) == 0) {
      copy.assign(chunk->samples, chunk->samples + chunk->sample_count);
      benchmark::DoNotOptimize(copy.data());
    }
  });
}
BENCHMARK(streamed_utterance)->Unit(benchmark::kMicrosecond);

void one_shot_utterance(benchmark::State& state) {
  measure(state, [](int32_t handle) {
    float* samples = nullptr;
    uint64_t count = 0;
    int32_t rate = 0;
    larkspur_text_to_speech(handle, kSentence, nullptr, 0, &samples, &count, &rate);
    benchmark::DoNotOptimize(samples);
    larkspur_free_buffer(samples);
  });
}
BENCHMARK(one_shot_utterance)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace larkspur
