// The Silero model through the detector against the bare ONNX Runtime run of the same
// model, per 512-sample hop, and one hour of 16 kHz audio through one detector.
#include <benchmark/benchmark.h>
#include <onnxruntime_c_api.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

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
void BM_BareOrtRunPerHop(benchmark::State& state) {
  const OrtApi* api = OrtGetApiBase()->GetApi(23);
  OrtEnv* env = nullptr;
  OrtSessionOptions* options = nullptr;
  OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;
  if (!ok(api, api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "bench", &env)) ||
      !ok(api, api->CreateSessionOptions(&options)) || !ok(api, api->SetIntraOpNumThreads(options, 1)) ||
      !ok(api, api->SetInterOpNumThreads(options, 1)) ||
      !ok(api, api->SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL)) ||
      !ok(api, api->CreateSessionFromArray(env, larkspur::silero_vad_onnx,
                                           larkspur::silero_vad_onnx_len, options, &session)) ||
      !ok(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory))) {
    state.SkipWithError("ONNX Runtime set-up failed");
    return;
  }
  const std::vector<float> audio = test_audio();
  std::array<float, 576> input{};
  std::array<float, 256> recurrent{};
  int64_t sr = 16000;
  const int64_t input_shape[2] = {1, 576};
  const int64_t state_shape[3] = {2, 1, 128};
  const char* input_names[3] = {"input", "state", "sr"};
  const char* output_names[2] = {"output", "stateN"};
  size_t offset = 0;
  for (auto _ : state) {
    std::copy(input.end() - 64, input.end(), input.begin());
    std::copy(audio.begin() + static_cast<std::ptrdiff_t>(offset),
              audio.begin() + static_cast<std::ptrdiff_t>(offset + 512), input.begin() + 64);
    offset = (offset + 512) % (audio.size() - 512);
    OrtValue* inputs[3] = {nullptr, nullptr, nullptr};
    OrtValue* outputs[2] = {nullptr, nullptr};
    float* p = nullptr;
    float* next = nullptr;
    const bool ran =
        ok(api, api->CreateTensorWithDataAsOrtValue(memory, input.data(), sizeof input, input_shape, 2,
                                                    ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[0])) &&
        ok(api, api->CreateTensorWithDataAsOrtValue(memory, recurrent.data(), sizeof recurrent,
                                                    state_shape, 3, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                                    &inputs[1])) &&
        ok(api, api->CreateTensorWithDataAsOrtValue(memory, &sr, sizeof sr, nullptr, 0,
                                                    ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &inputs[2])) &&
        ok(api, api->Run(session, nullptr, input_names, inputs, 3, output_names, 2, outputs)) &&
        ok(api, api->GetTensorMutableData(outputs[0], reinterpret_cast<void**>(&p))) &&
        ok(api, api->GetTensorMutableData(outputs[1], reinterpret_cast<void**>(&next)));
    if (!ran) {
      state.SkipWithError("run failed");
      break;
    }
    benchmark::DoNotOptimize(*p);
    std::copy(next, next + 256, recurrent.begin());
    for (OrtValue* v : inputs) api->ReleaseValue(v);
    for (OrtValue* v : outputs) api->ReleaseValue(v);
  }
  state.SetItemsProcessed(state.iterations());
  api->ReleaseMemoryInfo(memory);
  api->ReleaseSession(session);
  api->ReleaseSessionOptions(options);
  api->ReleaseEnv(env);
}
BENCHMARK(BM_BareOrtRunPerHop);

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
