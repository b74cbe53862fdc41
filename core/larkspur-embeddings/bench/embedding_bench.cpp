// Sentence embeddings: the similarity entry point against a plain cosine loop over 768-float
// vectors (a phrase match calls it once per phrase; it should stay within 2x of the loop),
// and the work of an embedding call outside the model run (tokenizing, the result copy),
// per call, beside the whole call on the generated model.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "larkspur-c-api/larkspur-c-api.h"
#include "larkspur-embeddings/sentence_embedding_model.h"

namespace {

const std::string kModels = std::string(QUILLET_TEST_MODELS_DIR) + "/sentence_embedding";
const char* const kSentence = "yes please order a large pizza and a small coffee for the weather is green";

std::vector<float> vector_of(size_t n, double phase) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = float(std::sin(double(i) * 0.37 + phase));
  return v;
}

float plain_cosine(const float* a, const float* b, size_t n) {
  float dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < n; ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  const float norms = std::sqrt(na) * std::sqrt(nb);
  return norms == 0 ? 0 : dot / norms;
}

void BM_PlainCosineLoop(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  const std::vector<float> a = vector_of(n, 0), b = vector_of(n, 1);
  for (auto _ : state) benchmark::DoNotOptimize(plain_cosine(a.data(), b.data(), n));
}
BENCHMARK(BM_PlainCosineLoop)->Arg(768);

void BM_DistanceEntryPoint(benchmark::State& state) {
  const int32_t handle = larkspur_create_embedding_model(kModels.c_str(), 0, nullptr);
  if (handle < 0) {
    state.SkipWithError("the generated embedding model does not load");
    return;
  }
  const size_t n = size_t(state.range(0));
  const std::vector<float> a = vector_of(n, 0), b = vector_of(n, 1);
  for (auto _ : state) {
    float similarity = 0;
    benchmark::DoNotOptimize(larkspur_calculate_embedding_distance(handle, a.data(), b.data(), n, &similarity));
    benchmark::DoNotOptimize(similarity);
  }
  larkspur_free_embedding_model(handle);
}
BENCHMARK(BM_DistanceEntryPoint)->Arg(768);

// What an embedding call spends besides the model run: the sentence's tokens and the copy
// of a 768-float result into memory for the caller.
void BM_EmbeddingWorkOutsideTheRun(benchmark::State& state) {
  larkspur::SentenceEmbeddingModel model(kModels, "model_q4.ort");
  const std::vector<float> result = vector_of(768, 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(model.encode(kSentence));
    float* copy = static_cast<float*>(std::malloc(result.size() * sizeof(float)));
    std::memcpy(copy, result.data(), result.size() * sizeof(float));
    benchmark::DoNotOptimize(copy);
    std::free(copy);
  }
}
BENCHMARK(BM_EmbeddingWorkOutsideTheRun);

void BM_CalculateEmbeddingCall(benchmark::State& state) {
  const int32_t handle = larkspur_create_embedding_model(kModels.c_str(), 0, nullptr);
  if (handle < 0) {
    state.SkipWithError("the generated embedding model does not load");
    return;
  }
  for (auto _ : state) {
    float* values = nullptr;
    uint64_t count = 0;
    benchmark::DoNotOptimize(larkspur_calculate_embedding(handle, kSentence, &values, &count, nullptr));
    larkspur_free_embedding(values);
  }
  larkspur_free_embedding_model(handle);
}
BENCHMARK(BM_CalculateEmbeddingCall);

}  // namespace
