// A sentence-embedding model: a byte-pair vocabulary ("tokenizer.bin") and one ONNX Runtime
// model that maps a sentence's tokens to one vector.
//
// The model's contract: inputs "input_ids" and "attention_mask", both int64 [1, T], and the
// output "sentence_embedding", float [1, D] with D >= 1. A sentence is cut to kMaxTokens
// tokens before it runs, so text of any length gives an ordinary vector. Every call on one
// model runs under the model's own lock.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace larkspur {

class BinTokenizer;

// Cosine similarity of two vectors of `count` values: the dot product over the product of
// their Euclidean norms, 0 when that product is 0, NaN when a value is not finite. Sums
// are taken in double precision.
float cosine_similarity(const float* a, const float* b, uint64_t count) noexcept;

class SentenceEmbeddingModel {
 public:
  // Longest token sequence the model runs on; a longer sentence is cut to its first tokens.
  static constexpr size_t kMaxTokens = 2048;
  // Text bytes tokenized at most; the rest could not reach the kept tokens anyway.
  static constexpr size_t kMaxSentenceBytes = 64 * 1024;

  // Opens `<folder>/<model_file>` and `<folder>/tokenizer.bin` and checks the model's inputs
  // and output against the contract. Throws std::runtime_error saying what is wrong.
  SentenceEmbeddingModel(const std::string& folder, const std::string& model_file);
  ~SentenceEmbeddingModel();
  SentenceEmbeddingModel(const SentenceEmbeddingModel&) = delete;
  SentenceEmbeddingModel& operator=(const SentenceEmbeddingModel&) = delete;

  // The token ids the model runs on: white space runs become one space, a space is put in
  // front (so the first word is spelt like every other), the text is cut to
  // kMaxSentenceBytes at a word end and the ids to kMaxTokens. Empty for a sentence without
  // tokens.
  std::vector<int64_t> encode(const std::string& sentence) const;

  // The sentence's vector. Throws std::invalid_argument for a sentence without tokens and
  // std::runtime_error when the run fails or its output breaks the contract (not rank 2,
  // not one row, no values, a value that is not finite).
  std::vector<float> embed(const std::string& sentence);

  // cosine_similarity under the model's lock.
  float similarity(const float* a, const float* b, uint64_t count);

 private:
  void check_contract();
  void release() noexcept;

  std::mutex lock_;
  const OrtApi* api_ = nullptr;
  OrtEnv* env_ = nullptr;
  OrtSessionOptions* options_ = nullptr;
  OrtMemoryInfo* memory_info_ = nullptr;
  OrtSession* session_ = nullptr;
  void* mapped_ = nullptr;
  size_t mapped_size_ = 0;
  std::unique_ptr<BinTokenizer> tokenizer_;
};

}  // namespace larkspur
