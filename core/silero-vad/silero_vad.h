// The Silero voice-activity model on ONNX Runtime.
//
// One `SileroVad` holds the session, made once per process from the model bytes that are
// compiled into the library. Each caller keeps its own recurrent state and input context
// in a `SileroVadState`, so detectors of different streams never feed each other.
#pragma once

#include <onnxruntime_c_api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace larkspur {

// The ORT-format model compiled into the library.
extern const unsigned char silero_vad_onnx[];
extern const unsigned int silero_vad_onnx_len;

// Replaces the compiled-in model bytes for the rest of the process. Only takes effect
// when called before the first `SileroVad` is made; the bytes must stay alive. Returns
// false when the shared model already exists. Meant for tests with a small stand-in.
bool silero_vad_replace_model_bytes(const unsigned char* data, size_t size);

// The recurrent state, the context and the input buffer of one caller of the model.
struct SileroVadState {
  static constexpr size_t kStateSize = 256;  // 2 x 1 x 128
  static constexpr size_t kContextSize = 64;
  std::array<float, kStateSize> state{};
  std::array<float, kContextSize> context{};
  std::vector<float> input;  // context followed by the window
};

class SileroVad {
 public:
  SileroVad(int sample_rate, int window_length_ms, float threshold);
  ~SileroVad();
  SileroVad(const SileroVad&) = delete;
  SileroVad& operator=(const SileroVad&) = delete;

  // True when the session was made; predictions fail otherwise.
  bool is_loaded() const { return session_ != nullptr; }
  int window_size() const { return window_size_; }

  // A fresh state sized for this model: zeros in the state and the context.
  SileroVadState make_state() const;

  // One model step over `window` (at most window_size() samples; a shorter window is
  // padded with zeros). Writes the speech probability and whether it reaches the
  // threshold; either pointer may be null. Returns false, leaving `state` and the outputs
  // untouched, when the model could not run. Callers serialise calls on one session.
  bool predict(SileroVadState& state, const float* window, size_t count, float* probability,
               int* is_speech) const;
  bool predict(SileroVadState& state, const std::vector<float>& window, float* probability,
               int* is_speech) const {
    return predict(state, window.data(), window.size(), probability, is_speech);
  }

 private:
  void init_onnx_env();

  const OrtApi* api_ = nullptr;
  OrtEnv* env_ = nullptr;
  OrtSessionOptions* session_options_ = nullptr;
  OrtSession* session_ = nullptr;
  OrtAllocator* allocator_ = nullptr;
  OrtMemoryInfo* memory_info_ = nullptr;
  int window_size_ = 512;
  size_t input_size_ = 576;
  float threshold_ = 0.5f;
  int64_t sample_rate_ = 16000;
};

}  // namespace larkspur
