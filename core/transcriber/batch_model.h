// The batch speech model (tiny and base architectures) and the spelling model.
//
// Both load and check their model files, so a model set is refused or accepted as a
// whole; their decoding is not part of this library yet: `LarkspurModel::transcribe`
// and `SpellingModel::predict` report failure, which a transcription pass turns into an
// error (batch) or a missing prediction (spelling).
#pragma once

#include <onnxruntime_c_api.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transcriber/word_alignment.h"

namespace larkspur {

// The ONNX Runtime sessions of one model, released together.
class OrtSessionSet {
 public:
  OrtSessionSet(bool log_ort_run, const std::vector<std::string>& providers,
                const std::string& coreml_cache_dir);
  ~OrtSessionSet();
  OrtSessionSet(const OrtSessionSet&) = delete;
  OrtSessionSet& operator=(const OrtSessionSet&) = delete;

  // Loads a session into `slot` (replacing what was there); returns 0 or -1.
  int load_path(size_t slot, const char* path);
  int load_memory(size_t slot, const uint8_t* data, size_t size);
  bool has(size_t slot) const;

  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  OrtSessionOptions* session_options = nullptr;
  bool log_ort_run = false;

 private:
  struct Slot {
    OrtSession* session = nullptr;
    void* map = nullptr;
    size_t map_len = 0;
  };
  void release(Slot& slot);
  std::vector<Slot> slots_;
};

class LarkspurModel {
 public:
  LarkspurModel(bool log_ort_run, float max_tokens_per_second,
                const std::vector<std::string>& providers, const std::string& coreml_cache_dir);

  int load(const char* encoder_path, const char* decoder_path, const char* tokenizer_path,
           uint32_t model_arch);
  int load_from_memory(const uint8_t* encoder, size_t encoder_size, const uint8_t* decoder,
                       size_t decoder_size, const uint8_t* tokenizer, size_t tokenizer_size,
                       uint32_t model_arch);
  int replace_decoder_from_path(const char* path);
  int replace_decoder_from_memory(const uint8_t* data, size_t size);
  int load_alignment_model(const char* path);
  int load_alignment_model_from_memory(const uint8_t* data, size_t size);

  // Not available in this library: writes a diagnostic and returns non-zero.
  int transcribe(const float* samples, size_t count, const char** text);
  int compute_word_timestamps(float duration_seconds, std::vector<TranscriberWord>& words);

 private:
  enum { kEncoder, kDecoder, kAlignment };
  OrtSessionSet sessions_;
  float max_tokens_per_second_;
  std::vector<uint8_t> tokenizer_bytes_;
};

class SpellingModel {
 public:
  SpellingModel(bool log_ort_run, const std::vector<std::string>& providers,
                const std::string& coreml_cache_dir);
  int load(const std::string& path);
  int load_from_memory(const uint8_t* data, size_t size);
  // No prediction is available in this library: returns non-zero.
  int predict(const float* samples, size_t count, int sample_rate, std::string* prediction);

 private:
  OrtSessionSet sessions_;
};

// What spelling fusion learns of a line's text.
struct SpellingMatch {
  bool is_spelling = false;
};

class SpellingMatcher {
 public:
  SpellingMatch classify(const std::string& text) const;
};

struct SpellingFusion {
  bool changed = false;
  std::string text;
};

// Spelling fusion with the default tables: the text stays as decoded.
SpellingFusion fuse_default(const std::string& text, const SpellingMatch& match,
                            const std::optional<std::string>& prediction,
                            const SpellingMatcher& matcher);

}  // namespace larkspur
