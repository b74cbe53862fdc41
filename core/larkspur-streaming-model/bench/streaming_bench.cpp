// Cost of the streaming model's own work around ONNX Runtime (copies, carry-over, cache
// growth, biasing) on the synthetic set. Each pass benchmark has an "OrtOnly" twin that
// makes the same runs straight through the runtime with prepared tensors: the difference is
// the model's own share. Key-term biasing is timed alone with 1,000 terms.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "larkspur-streaming-model/larkspur_streaming_model.h"
#include "larkspur-streaming-model/streaming_test_support.h"
#include "ort-utils/ort_api.h"
#include "ort-utils/ort_session.h"
#include "transcriber/context_biaser.h"

namespace larkspur {
namespace {

using testing_support::load_streaming;
using testing_support::ramp_audio;
using testing_support::streaming_set;

// Raw sessions and tensors for the OrtOnly twins.
struct Raw {
  const OrtApi* api = ort_api();
  OrtEnv* env = nullptr;
  OrtSessionOptions* options = nullptr;
  OrtMemoryInfo* memory = nullptr;
  std::vector<OrtSession*> sessions;

  Raw() {
    api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "bench", &env);
    api->CreateSessionOptions(&options);
    ort_configure_ort_file_session(api, options);
    api->CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &memory);
  }
  ~Raw() {
    for (OrtSession* s : sessions) api->ReleaseSession(s);
    api->ReleaseMemoryInfo(memory);
    api->ReleaseSessionOptions(options);
    api->ReleaseEnv(env);
  }
  OrtSession* session(const char* file) {
    OrtSession* s = nullptr;
    const std::string path = streaming_set() + "/" + file;
    api->CreateSession(env, path.c_str(), options, &s);
    sessions.push_back(s);
    return s;
  }
  template <typename T>
  OrtValue* tensor(std::vector<T>& data, std::vector<int64_t> shape) {
    OrtValue* value = nullptr;
    const auto type = std::is_same_v<T, float> ? ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT
                                               : ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
    api->CreateTensorWithDataAsOrtValue(memory, data.data(), data.size() * sizeof(T), shape.data(),
                                        shape.size(), type, &value);
    return value;
  }
  void run(OrtSession* s, std::vector<const char*> in, std::vector<OrtValue*> values,
           std::vector<const char*> out) {
    std::vector<OrtValue*> outputs(out.size(), nullptr);
    api->Run(s, nullptr, in.data(), values.data(), in.size(), out.data(), out.size(), outputs.data());
    for (OrtValue* v : outputs) api->ReleaseValue(v);
  }
};

// One 80 ms chunk: the frontend run, then an encode over a full left-context window.
void BM_EncodeChunk(benchmark::State& bench) {
  auto model = load_streaming(streaming_set());
  LarkspurStreamingState state;
  state.reset(model->get_config());
  const std::vector<float> audio = ramp_audio(1280);
  int chunks = 0;
  for (auto _ : bench) {
    if (++chunks % 256 == 0) {  // a new segment now and then keeps the state's size steady
      bench.PauseTiming();
      state.reset(model->get_config());
      bench.ResumeTiming();
    }
    model->process_audio_chunk(&state, audio.data(), audio.size(), nullptr);
    model->encode(&state, false, nullptr);
  }
}
BENCHMARK(BM_EncodeChunk);

void BM_EncodeChunkOrtOnly(benchmark::State& bench) {
  Raw raw;
  OrtSession* frontend = raw.session("frontend.ort");
  OrtSession* encoder = raw.session("encoder.ort");
  OrtSession* adapter = raw.session("adapter.ort");
  std::vector<float> audio = ramp_audio(1280), carry(79), conv1(12), conv2(8);
  std::vector<int64_t> sample_len{0}, frame_count{0}, pos{0};
  std::vector<float> window(38 * 4, 0.5f), rows(4 * 4, 0.5f);
  for (auto _ : bench) {
    std::vector<OrtValue*> in = {raw.tensor(audio, {1, 1280}), raw.tensor(carry, {1, 79}),
                                 raw.tensor(sample_len, {1}), raw.tensor(conv1, {1, 3, 4}),
                                 raw.tensor(conv2, {1, 2, 4}), raw.tensor(frame_count, {1})};
    raw.run(frontend, {"audio_chunk", "sample_buffer", "sample_len", "conv1_buffer", "conv2_buffer", "frame_count"},
            in, {"features", "sample_buffer_out", "sample_len_out", "conv1_buffer_out", "conv2_buffer_out", "frame_count_out"});
    OrtValue* features = raw.tensor(window, {1, 38, 4});
    raw.run(encoder, {"features"}, {features}, {"encoded"});
    std::vector<OrtValue*> adapter_in = {raw.tensor(rows, {1, 4, 4}), raw.tensor(pos, {1})};
    raw.run(adapter, {"encoded", "pos_offset"}, adapter_in, {"memory"});
    for (OrtValue* v : in) raw.api->ReleaseValue(v);
    raw.api->ReleaseValue(features);
    for (OrtValue* v : adapter_in) raw.api->ReleaseValue(v);
  }
}
BENCHMARK(BM_EncodeChunkOrtOnly);

// One decoded token over 48 memory frames, with the cache growing to 64 positions.
void BM_DecodeToken(benchmark::State& bench) {
  auto model = load_streaming(streaming_set());
  LarkspurStreamingState state;
  state.reset(model->get_config());
  testing_support::feed(*model, state, 12);
  std::vector<float> logits(static_cast<size_t>(model->get_config().vocab_size));
  int steps = 0;
  for (auto _ : bench) {
    if (steps++ % 64 == 0) model->decoder_reset(&state);
    model->decode_step(&state, 5, logits.data());
  }
}
BENCHMARK(BM_DecodeToken);

void BM_DecodeTokenOrtOnly(benchmark::State& bench) {
  Raw raw;
  OrtSession* decoder = raw.session("decoder_kv.ort");
  std::vector<int64_t> token{5};
  std::vector<float> self(2 * 2 * 32 * 4, 0.0f), cross(2 * 2 * 48 * 4, 0.0f);
  for (auto _ : bench) {  // a cache of 32 positions: the middle of BM_DecodeToken's range
    std::vector<OrtValue*> in = {raw.tensor(token, {1, 1}), raw.tensor(self, {2, 1, 2, 32, 4}),
                                 raw.tensor(self, {2, 1, 2, 32, 4}), raw.tensor(cross, {2, 1, 2, 48, 4}),
                                 raw.tensor(cross, {2, 1, 2, 48, 4})};
    raw.run(decoder, {"token", "k_self", "v_self", "out_k_cross", "out_v_cross"}, in,
            {"logits", "out_k_self", "out_v_self"});
    for (OrtValue* v : in) raw.api->ReleaseValue(v);
  }
}
BENCHMARK(BM_DecodeTokenOrtOnly);

// A whole segment decode (5 tokens and the end) with the cross keys computed afresh.
void BM_DecodeSegment(benchmark::State& bench) {
  auto model = load_streaming(streaming_set());
  LarkspurStreamingState state;
  state.reset(model->get_config());
  testing_support::feed(*model, state, 12);
  for (auto _ : bench) {
    model->decoder_reset(&state);
    state.cross_kv_valid = false;
    int* tokens = nullptr;
    int count = 0;
    model->decode_full(&state, nullptr, 0, &tokens, &count, nullptr);
    std::free(tokens);
  }
}
BENCHMARK(BM_DecodeSegment);

// apply() and advance() for one decoding step with 1,000 key terms of 1 to 4 tokens over a
// 32,000-token vocabulary; the decoded text follows a key term now and then.
void BM_KeyTermBiasStep(benchmark::State& bench) {
  constexpr int kVocab = 32000;
  std::mt19937 random(7);
  std::uniform_int_distribution<int> token(0, kVocab - 1), length(1, 4);
  ContextBiaser biaser;
  std::vector<std::vector<int>> terms;
  for (int t = 0; t < 1000; ++t) {
    std::vector<int> sequence(static_cast<size_t>(length(random)));
    for (int& id : sequence) id = token(random);
    biaser.add_token_sequence(sequence);
    terms.push_back(sequence);
  }
  std::vector<int> text;
  for (int i = 0; i < 4096; ++i) {
    if (i % 8 == 0) {
      const auto& term = terms[static_cast<size_t>(i) % terms.size()];
      text.insert(text.end(), term.begin(), term.end());
    }
    text.push_back(token(random));
  }
  std::vector<float> logits(kVocab, 0.0f);
  size_t at = 0;
  biaser.reset();
  for (auto _ : bench) {
    biaser.apply(logits.data(), kVocab);
    biaser.advance(text[at]);
    if (++at == text.size()) at = 0;
  }
  benchmark::DoNotOptimize(logits.data());
}
BENCHMARK(BM_KeyTermBiasStep);

}  // namespace
}  // namespace larkspur
