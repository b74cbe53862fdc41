// The Silero model through the detector against the bare ONNX Runtime run of the same
// model, per 512-sample hop, and one hour of 16 kHz audio through one detector.
//
// BM_DetectorAgainstBareRun is the paired measurement: the two sides take turns hop by hop
// in one loop (so a busy machine slows both alike), each hop timed in CPU time of the
// thread, and "detector_over_bare" is their ratio. It runs several repetitions and reports
// min, median and max. BM_DetectorPerHop and BM_BareOrtRunPerHop time each side alone.
#include <benchmark/benchmark.h>
#include <onnxruntime_c_api.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "bench_clock.h"
#include "bench_extremes.h"
#include "silero-vad/voice_activity_detector.h"

namespace {

bool ok(const OrtApi* api, OrtStatus* status) {
  if (status == nullptr) return true;
  api->ReleaseStatus(status);
  return false;
}

// A second of changing audio: a tone that comes and goes over noise.
std::vector<float> test_audio() {
  std::vector<float> audio(16000);
  uint32_t seed = 7;
  for (size_t i = 0; i < audio.size(); ++i) {
    seed = seed * 1664525u + 1013904223u;
    const float noise = (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 0.05f;
    const float tone = (i / 4000) % 2 ? 0.3f * std::sin(static_cast<float>(i) * 0.07f) : 0.0f;
    audio[i] = noise + tone;
  }
  return audio;
}

void BM_DetectorPerHop(benchmark::State& state) {
  const std::vector<float> audio = test_audio();
  larkspur::VoiceActivityDetector vad(0.5f, 16, 512, 8192, 240000);
  vad.start();
  size_t offset = 0;
  for (auto _ : state) {
    vad.process_audio(audio.data() + offset, 512, 16000);
    offset = (offset + 512) % (audio.size() - 512);
    if (vad.segments.size() > 64) vad.start();  // keep memory steady
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DetectorPerHop);

// The same model run straight through ONNX Runtime: tensors over fixed buffers, state
// copied back, nothing else.
class BareRun {
 public:
  BareRun() {
    ready_ = ok(api_, api_->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "bench", &env_)) &&
             ok(api_, api_->CreateSessionOptions(&options_)) && ok(api_, api_->SetIntraOpNumThreads(options_, 1)) &&
             ok(api_, api_->SetInterOpNumThreads(options_, 1)) &&
             ok(api_, api_->SetSessionGraphOptimizationLevel(options_, ORT_ENABLE_ALL)) &&
             ok(api_, api_->CreateSessionFromArray(env_, larkspur::silero_vad_onnx, larkspur::silero_vad_onnx_len,
                                                   options_, &session_)) &&
             ok(api_, api_->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory_));
  }
  ~BareRun() {
    if (memory_) api_->ReleaseMemoryInfo(memory_);
    if (session_) api_->ReleaseSession(session_);
    if (options_) api_->ReleaseSessionOptions(options_);
    if (env_) api_->ReleaseEnv(env_);
  }
  bool ready() const { return ready_; }

  // One hop of 512 samples; false when the run fails.
  bool hop(const float* samples) {
    std::copy(input_.end() - 64, input_.end(), input_.begin());
    std::copy(samples, samples + 512, input_.begin() + 64);
    const int64_t input_shape[2] = {1, 576};
    const int64_t state_shape[3] = {2, 1, 128};
    const char* input_names[3] = {"input", "state", "sr"};
    const char* output_names[2] = {"output", "stateN"};
    OrtValue* inputs[3] = {nullptr, nullptr, nullptr};
    OrtValue* outputs[2] = {nullptr, nullptr};
    float* p = nullptr;
    float* next = nullptr;
    const bool ran =
        ok(api_, api_->CreateTensorWithDataAsOrtValue(memory_, input_.data(), sizeof input_, input_shape, 2,
                                                      ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[0])) &&
        ok(api_, api_->CreateTensorWithDataAsOrtValue(memory_, recurrent_.data(), sizeof recurrent_, state_shape, 3,
                                                      ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[1])) &&
        ok(api_, api_->CreateTensorWithDataAsOrtValue(memory_, &sr_, sizeof sr_, nullptr, 0,
                                                      ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &inputs[2])) &&
        ok(api_, api_->Run(session_, nullptr, input_names, inputs, 3, output_names, 2, outputs)) &&
        ok(api_, api_->GetTensorMutableData(outputs[0], reinterpret_cast<void**>(&p))) &&
        ok(api_, api_->GetTensorMutableData(outputs[1], reinterpret_cast<void**>(&next)));
    if (ran) {
      benchmark::DoNotOptimize(*p);
      std::copy(next, next + 256, recurrent_.begin());
    }
    for (OrtValue* v : inputs) api_->ReleaseValue(v);
    for (OrtValue* v : outputs) api_->ReleaseValue(v);
    return ran;
  }

 private:
  const OrtApi* api_ = OrtGetApiBase()->GetApi(23);
  OrtEnv* env_ = nullptr;
  OrtSessionOptions* options_ = nullptr;
  OrtSession* session_ = nullptr;
  OrtMemoryInfo* memory_ = nullptr;
  bool ready_ = false;
  std::array<float, 576> input_{};
  std::array<float, 256> recurrent_{};
  int64_t sr_ = 16000;
};

void BM_BareOrtRunPerHop(benchmark::State& state) {
  BareRun bare;
  if (!bare.ready()) {
    state.SkipWithError("ONNX Runtime set-up failed");
    return;
  }
  const std::vector<float> audio = test_audio();
  size_t offset = 0;
  for (auto _ : state) {
    if (!bare.hop(audio.data() + offset)) {
      state.SkipWithError("run failed");
      break;
    }
    offset = (offset + 512) % (audio.size() - 512);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareOrtRunPerHop);

// The detector and the bare run in turn, hop by hop, over the same audio.
void BM_DetectorAgainstBareRun(benchmark::State& state) {
  setenv("LARKSPUR_ORT_SINGLE_THREAD", "1", 1);
  BareRun bare;
  if (!bare.ready()) {
    state.SkipWithError("ONNX Runtime set-up failed");
    return;
  }
  const std::vector<float> audio = test_audio();
  for (auto _ : state) {
    larkspur::VoiceActivityDetector vad(0.5f, 16, 512, 8192, 240000);
    vad.start();
    double detector_s = 0.0, bare_s = 0.0;
    constexpr int kHops = 4000;
    size_t offset = 0;
    for (int hop = 0; hop < kHops; ++hop) {
      const double t0 = quillet::bench::thread_cpu_seconds();
      vad.process_audio(audio.data() + offset, 512, 16000);
      const double t1 = quillet::bench::thread_cpu_seconds();
      if (!bare.hop(audio.data() + offset)) {
        state.SkipWithError("run failed");
        return;
      }
      const double t2 = quillet::bench::thread_cpu_seconds();
      detector_s += t1 - t0;
      bare_s += t2 - t1;
      offset = (offset + 512) % (audio.size() - 512);
      if (vad.segments.size() > 64) vad.start();  // keep memory steady
    }
    state.counters["detector_us_per_hop"] = detector_s * 1e6 / kHops;
    state.counters["bare_us_per_hop"] = bare_s * 1e6 / kHops;
    state.counters["detector_over_bare"] = detector_s / bare_s;
  }
}
BENCHMARK(BM_DetectorAgainstBareRun)->Iterations(1)->Repetitions(5)->ReportAggregatesOnly(true)
    ->Apply(quillet::bench::extremes)->Unit(benchmark::kMillisecond);

// One hour of audio through one detector, fed in 100 ms frames.
void BM_DetectorOneHour(benchmark::State& state) {
  const std::vector<float> audio = test_audio();
  for (auto _ : state) {
    larkspur::VoiceActivityDetector vad(0.5f, 16, 512, 8192, 240000);
    vad.start();
    vad.clear_completed_segment_audio_data();
    const auto started = std::chrono::steady_clock::now();
    for (int second = 0; second < 3600; ++second) {
      for (size_t frame = 0; frame < 16000; frame += 1600) {
        vad.process_audio(audio.data() + frame, 1600, 16000);
      }
      vad.clear_completed_segment_audio_data();
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.counters["us_per_hop"] = seconds * 1e6 / (3600.0 * 16000.0 / 512.0);
    state.counters["segments"] = static_cast<double>(vad.segments.size());
  }
}
BENCHMARK(BM_DetectorOneHour)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
