// One run of the tiny smoke model through the core's helpers (mapped ORT file, ORT-file
// session settings, tensor views, ort_run) against the same run through the bare C API.
#include <benchmark/benchmark.h>
#include <onnxruntime_c_api.h>

#include <cstdlib>
#include <string>

#include "ort-utils/ort_api.h"
#include "ort-utils/ort_query.h"
#include "ort-utils/ort_session.h"
#include "ort-utils/tensor_view.h"

namespace {

using namespace larkspur;

const std::string kModel = std::string(QUILLET_TEST_MODELS_DIR) + "/smoke/smoke.ort";
const char* const kInputNames[2] = {"x", "ids"};
const char* const kOutputNames[2] = {"y", "count"};
// Both inputs have shape {1, 64} in both benchmarks, so the runs do equal work.
constexpr int64_t kLength = 64;

// A null status means success. A failure ends the process, so the status is not released.
void check(OrtStatus* status) {
  if (status == nullptr) return;
  std::fprintf(stderr, "%s\n", ort_api()->GetErrorMessage(status));
  std::abort();
}

// Created on first use and shared by both benchmarks. It is never released here and lives until
// the process ends.
OrtEnv* env() {
  static OrtEnv* e = [] {
    OrtEnv* created = nullptr;
    check(ort_create_env(ort_api(), ORT_LOGGING_LEVEL_ERROR, "ort-run-bench", &created));
    return created;
  }();
  return e;
}

// Also created once and kept, so the timed loops only pay for looking it up.
OrtMemoryInfo* cpu_memory() {
  static OrtMemoryInfo* memory = [] {
    OrtMemoryInfo* m = nullptr;
    check(ort_api()->CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &m));
    return m;
  }();
  return memory;
}

void release(OrtValue** values, size_t count) {
  for (size_t i = 0; i < count; ++i) ort_api()->ReleaseValue(values[i]);
}

void BM_RunThroughHelpers(benchmark::State& state) {
  const OrtApi* api = ort_api();
  OrtSessionOptions* options = nullptr;
  check(api->CreateSessionOptions(&options));
  ort_maybe_force_single_thread(api, options);
  // Options must be complete before the session is created, because creation is what reads them.
  ort_configure_ort_file_session(api, options);
  OrtSession* session = nullptr;
  void* mapped = nullptr;
  size_t length = 0;
  // The mapping and its length come back through the last two arguments and are needed again for
  // unmapping.
  if (ort_session_from_path(api, env(), options, kModel.c_str(), &session, &mapped, &length) != 0) std::abort();

  std::vector<float> x(kLength, 0.25f);
  std::vector<int64_t> ids(kLength, 3);
  LarkspurTensorView x_view({1, kLength}, LARKSPUR_TENSOR_FLOAT32, x.data(), "x");
  LarkspurTensorView ids_view({1, kLength}, LARKSPUR_TENSOR_INT64, ids.data(), "ids");
  for (auto _ : state) {
    // Wrapping and releasing the tensors is inside the timed loop in both benchmarks, so their
    // cost is part of the comparison.
    OrtValue* inputs[2] = {x_view.create_ort_value(api, cpu_memory()), ids_view.create_ort_value(api, cpu_memory())};
    OrtValue* outputs[2] = {};
    check(ort_run(api, session, kInputNames, inputs, 2, kOutputNames, 2, outputs, "smoke", false));
    release(outputs, 2);
    release(inputs, 2);
  }
  // The session goes before the mapping, so the model's memory is not unmapped under a live
  // session.
  api->ReleaseSession(session);
  ort_unmap_model(mapped, length);
  api->ReleaseSessionOptions(options);
}
BENCHMARK(BM_RunThroughHelpers)->Unit(benchmark::kMicrosecond);

// The baseline sets only the model format and lets the runtime open the path itself, so there is
// no mapping to undo.
void BM_RunThroughBareApi(benchmark::State& state) {
  const OrtApi* api = OrtGetApiBase()->GetApi(23);
  OrtSessionOptions* options = nullptr;
  check(api->CreateSessionOptions(&options));
  check(api->AddSessionConfigEntry(options, "session.load_model_format", "ORT"));
  OrtSession* session = nullptr;
  check(api->CreateSession(env(), kModel.c_str(), options, &session));

  // The tensors below wrap these buffers without copying, so the vectors must outlive every run
  // and must not be resized.
  std::vector<float> x(kLength, 0.25f);
  std::vector<int64_t> ids(kLength, 3);
  const int64_t shape[2] = {1, kLength};
  for (auto _ : state) {
    OrtValue* inputs[2] = {};
    // The length is in bytes, not elements: 64 floats are 256 bytes, and the 64 ids below are 512.
    check(api->CreateTensorWithDataAsOrtValue(cpu_memory(), x.data(), x.size() * sizeof(float), shape, 2,
                                              ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[0]));
    check(api->CreateTensorWithDataAsOrtValue(cpu_memory(), ids.data(), ids.size() * sizeof(int64_t), shape, 2,
                                              ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &inputs[1]));
    // Null slots ask Run to allocate the outputs, which is why each iteration must release them.
    OrtValue* outputs[2] = {};
    check(api->Run(session, nullptr, kInputNames, inputs, 2, kOutputNames, 2, outputs));
    release(outputs, 2);
    release(inputs, 2);
  }
  api->ReleaseSession(session);
  api->ReleaseSessionOptions(options);
}
BENCHMARK(BM_RunThroughBareApi)->Unit(benchmark::kMicrosecond);

}  // namespace
