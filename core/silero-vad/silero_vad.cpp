/*
 * Loads a voice-activity model into an ONNX Runtime session and runs it one window at a time. The
 * constructor sets up the runtime, picks the replacement or the compiled-in bytes and makes the
 * session; a failure is logged and leaves an object whose predictions return false. What carries
 * over from one window to the next lives in the caller's state object, which predict reads before
 * the run and updates only after all its checks have passed.
 */
#include "silero-vad/silero_vad.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "larkspur-utils/diagnostics.h"
#include "ort-utils/ort_session.h"

namespace larkspur {

namespace {

// The log text in init_onnx_env spells this number out, so change both together.
constexpr int kApiVersion = 23;
// Names pair with tensors by position: predict fills inputs[0] to inputs[2] in this order and
// reads the probability from outputs[0] and the next state from outputs[1].
constexpr const char* kInputNames[] = {"input", "state", "sr"};
constexpr const char* kOutputNames[] = {"output", "stateN"};

struct ModelBytes {
  std::atomic<const unsigned char*> data{nullptr};
  std::atomic<size_t> size{0};
  std::atomic<bool> in_use{false};
};

ModelBytes& model_bytes() {
  static ModelBytes bytes;
  return bytes;
}

}  // namespace

// Keeps the pointer, not a copy. A null pointer is accepted too and makes the constructor fall
// back to the compiled-in model.
bool silero_vad_replace_model_bytes(const unsigned char* data, size_t size) {
  ModelBytes& bytes = model_bytes();
  if (bytes.in_use.load()) return false;
  bytes.data.store(data);
  bytes.size.store(size);
  return true;
}

// The division comes first, in whole samples per millisecond: 16000 Hz and 32 ms give 16 * 32 =
// 512, and 576 with the context. input_size_ is computed from window_size_, so window_size_ must
// stay declared before it.
SileroVad::SileroVad(int sample_rate, int window_length_ms, float threshold)
    : window_size_(sample_rate / 1000 * window_length_ms),
      input_size_(static_cast<size_t>(window_size_) + SileroVadState::kContextSize),
      threshold_(threshold),
      sample_rate_(sample_rate) {
  init_onnx_env();
  ModelBytes& bytes = model_bytes();
  bytes.in_use.store(true);
  const unsigned char* data = bytes.data.load();
  size_t size = bytes.size.load();
  if (data == nullptr) {
    data = silero_vad_onnx;
    size = silero_vad_onnx_len;
  }
  if (api_ != nullptr &&
      ort_session_from_memory(api_, env_, session_options_, data, size, &session_) != 0) {
    session_ = nullptr;
  }
}

// Set-up can stop halfway, hence the test on each handle. The session goes before the environment
// it was made in. allocator_ is the runtime's own default allocator and must not be released here.
SileroVad::~SileroVad() {
  if (api_ == nullptr) return;
  if (session_) api_->ReleaseSession(session_);
  if (memory_info_) api_->ReleaseMemoryInfo(memory_info_);
  if (session_options_) api_->ReleaseSessionOptions(session_options_);
  if (env_) api_->ReleaseEnv(env_);
}

void SileroVad::init_onnx_env() {
  api_ = OrtGetApiBase()->GetApi(kApiVersion);
  if (api_ == nullptr) {
    LARKSPUR_LOG("ORT Error: %s", "ONNX Runtime does not serve API version 23");
    return;
  }
  // Logs and carries on, so one failed call does not end the set-up; predict later tests the
  // handles it needs. The message belongs to the status and has to be read before the release.
  auto check = [this](OrtStatus* status) {
    if (status == nullptr) return;
    LARKSPUR_LOG("ORT Error: %s", api_->GetErrorMessage(status));
    api_->ReleaseStatus(status);
  };
  check(ort_create_env(api_, ORT_LOGGING_LEVEL_WARNING, "SileroVAD", &env_));
  check(api_->CreateSessionOptions(&session_options_));
  if (session_options_) {
    check(api_->SetIntraOpNumThreads(session_options_, 1));
    check(api_->SetInterOpNumThreads(session_options_, 1));
    check(api_->SetSessionGraphOptimizationLevel(session_options_, ORT_ENABLE_ALL));
  }
  check(api_->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory_info_));
  check(api_->GetAllocatorWithDefaultOptions(&allocator_));
}

SileroVadState SileroVad::make_state() const {
  SileroVadState state;
  state.input.assign(input_size_, 0.0f);
  return state;
}

bool SileroVad::predict(SileroVadState& vad_state, const float* window, size_t count,
                        float* probability, int* is_speech) const {
  if (session_ == nullptr || memory_info_ == nullptr) return false;
  std::vector<float>& input = vad_state.input;
  // Clearing the whole buffer first is what pads a short window with zeros. Samples beyond
  // window_size_ are ignored.
  input.assign(input_size_, 0.0f);
  std::copy(vad_state.context.begin(), vad_state.context.end(), input.begin());
  const size_t n = std::min(count, static_cast<size_t>(window_size_));
  if (window != nullptr && n > 0) {
    std::copy(window, window + n, input.begin() + SileroVadState::kContextSize);
  }

  // The run writes the next state into its own output, so the input state can be read in
  // place and replaced afterwards.
  std::array<float, SileroVadState::kStateSize> state_in = vad_state.state;
  // The tensors below wrap these buffers without copying, so input, state_in and sr must outlive
  // the run. sr is a local copy because the call wants a writable pointer, which a const method
  // cannot give to sample_rate_.
  int64_t sr = sample_rate_;
  const int64_t input_shape[2] = {1, static_cast<int64_t>(input_size_)};
  const int64_t state_shape[3] = {2, 1, 128};
  OrtValue* inputs[3] = {nullptr, nullptr, nullptr};
  OrtValue* outputs[2] = {nullptr, nullptr};
  // The null tests let this serve every exit, including those where only some tensors exist.
  auto release = [&] {
    for (OrtValue* v : inputs) if (v) api_->ReleaseValue(v);
    for (OrtValue* v : outputs) if (v) api_->ReleaseValue(v);
  };
  auto fail = [&](const char* what, OrtStatus* status) {
    std::fprintf(stderr, what, api_->GetErrorMessage(status));
    api_->ReleaseStatus(status);
    release();
    return false;
  };

  OrtStatus* status = api_->CreateTensorWithDataAsOrtValue(
      memory_info_, input.data(), input.size() * sizeof(float), input_shape, 2,
      ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[0]);
  if (status) return fail("CreateTensorWithDataAsOrtValue (input) failed: %s\n", status);
  status = api_->CreateTensorWithDataAsOrtValue(memory_info_, state_in.data(),
                                                state_in.size() * sizeof(float), state_shape, 3,
                                                ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[1]);
  if (status) return fail("CreateTensorWithDataAsOrtValue (state) failed: %s\n", status);
  status = api_->CreateTensorWithDataAsOrtValue(memory_info_, &sr, sizeof sr, nullptr, 0,
                                                ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &inputs[2]);
  if (status) return fail("CreateTensorWithDataAsOrtValue (sr) failed: %s\n", status);
  status = api_->Run(session_, nullptr, kInputNames, inputs, 3, kOutputNames, 2, outputs);
  if (status) return fail("Run failed: %s\n", status);

  float* out = nullptr;
  float* state_out = nullptr;
  size_t state_count = 0;
  OrtTensorTypeAndShapeInfo* info = nullptr;
  status = api_->GetTensorMutableData(outputs[0], reinterpret_cast<void**>(&out));
  if (status == nullptr) status = api_->GetTensorMutableData(outputs[1], reinterpret_cast<void**>(&state_out));
  if (status == nullptr) status = api_->GetTensorTypeAndShape(outputs[1], &info);
  if (status == nullptr) {
    status = api_->GetTensorShapeElementCount(info, &state_count);
    api_->ReleaseTensorTypeAndShapeInfo(info);
  }
  if (status != nullptr) {
    LARKSPUR_LOG("ORT Error: %s", api_->GetErrorMessage(status));
    api_->ReleaseStatus(status);
    release();
    return false;
  }
  // The copy below reads kStateSize floats, so a smaller state output would be read past its end.
  if (out == nullptr || state_out == nullptr || state_count < SileroVadState::kStateSize) {
    LARKSPUR_LOG("ORT Error: %s", "the voice-activity model gave outputs of an unexpected size");
    release();
    return false;
  }
  const float p = out[0];
  std::copy(state_out, state_out + SileroVadState::kStateSize, vad_state.state.begin());
  // The last 64 inputs become the next context, padding included: after a 500-sample window of
  // 512, the final 12 of them are zeros.
  std::copy(input.end() - SileroVadState::kContextSize, input.end(), vad_state.context.begin());
  if (probability) *probability = p;
  // Reaching the threshold counts as speech: 0.5 against 0.5 gives 1.
  if (is_speech) *is_speech = p >= threshold_ ? 1 : 0;
  release();
  return true;
}

}  // namespace larkspur
