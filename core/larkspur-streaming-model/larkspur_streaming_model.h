// The streaming encoder-decoder speech model: a set of five ONNX Runtime models (frontend,
// encoder, adapter, cross key/value, decoder with self-attention cache), its configuration
// and its tokenizer. One object per loaded model set; every decoding context carries its
// own LarkspurStreamingState.
//
// Results are 0 on success and non-zero on failure, after one diagnostic line on standard
// error. Every output a model file produces is checked against what the code reads from it
// or writes back, so a damaged or mismatched model set fails cleanly.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct LarkspurOrtAllocator;

namespace larkspur {

class BinTokenizer;
class ContextBiaser;

// The 14 values of "streaming_config.json", in file order.
struct LarkspurStreamingConfig {
  int32_t encoder_dim = 0;
  int32_t decoder_dim = 0;
  int32_t depth = 0;
  int32_t nheads = 0;
  int32_t head_dim = 0;
  int32_t vocab_size = 0;
  int32_t bos_id = 0;
  int32_t eos_id = 0;
  int32_t frame_len = 0;
  int32_t total_lookahead = 0;
  int32_t d_model_frontend = 0;
  int32_t c1 = 0;
  int32_t c2 = 0;
  int32_t max_seq_len = 0;
};

// Reads the 14 keys from the text of "streaming_config.json" (a plain text scan, not a JSON
// parser: the first `"key":` anywhere counts). Missing keys are 0; max_seq_len defaults to 448.
LarkspurStreamingConfig parse_streaming_config(const std::string& text);

// Empty when the configuration can size every buffer the model uses; otherwise the name of
// the first offending key and why.
std::string streaming_config_problem(const LarkspurStreamingConfig& config);

// Everything one decoding context carries from call to call.
struct LarkspurStreamingState {
  std::vector<float> sample_buffer;
  int64_t sample_len = 0;
  std::vector<float> conv1_buffer;
  std::vector<float> conv2_buffer;
  int64_t frame_count = 0;
  std::vector<float> features;
  int32_t total_features = 0;
  int32_t encoder_frames_emitted = 0;
  int64_t pos_offset = 0;
  std::vector<float> memory;
  int32_t memory_len = 0;
  std::vector<float> k_self;
  std::vector<float> v_self;
  int32_t self_len = 0;
  std::vector<float> k_cross;
  std::vector<float> v_cross;
  int32_t cross_len = 0;
  bool cross_kv_valid = false;

  // Sizes and clears the state for a model with this configuration, keeping storage.
  void reset(const LarkspurStreamingConfig& config);
};

// One frontend weight, taken from the frontend weights model at load time.
struct FrontendSplitWeight {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<float> data;
};

class LarkspurStreamingModel {
 public:
  LarkspurStreamingModel(bool log_ort_run, const std::vector<std::string>& providers,
                         const std::string& coreml_cache_dir);
  ~LarkspurStreamingModel();
  LarkspurStreamingModel(const LarkspurStreamingModel&) = delete;
  LarkspurStreamingModel& operator=(const LarkspurStreamingModel&) = delete;

  // Loading. `load` returns 0, 1 (null folder) or -1; `load_from_memory` 0 or -1. The caller
  // keeps every buffer handed to `load_from_memory` alive as long as the model exists.
  int load(const char* model_dir, const char* tokenizer_path, int model_arch);
  int load_from_memory(const uint8_t* frontend, size_t frontend_size, const uint8_t* encoder,
                       size_t encoder_size, const uint8_t* adapter, size_t adapter_size,
                       const uint8_t* cross_kv, size_t cross_kv_size, const uint8_t* decoder_kv,
                       size_t decoder_kv_size, const uint8_t* tokenizer, size_t tokenizer_size,
                       const LarkspurStreamingConfig& config, int model_arch,
                       const uint8_t* frontend_weights = nullptr,
                       size_t frontend_weights_size = 0);
  int load_config(const char* path);
  int load_config_from_string(const std::string& text);

  // Swaps the decoder for another file (the one that also returns cross-attention weights).
  // On failure the decoder in place stays in use and -1 is returned.
  int replace_decoder_kv_from_path(const char* path);
  // The same from bytes that the caller keeps alive; 0 or -1, with the same guarantee.
  int replace_decoder_kv_from_memory(const uint8_t* data, size_t size);

  int collect_frontend_split_weights(OrtSession* weights_session);
  int load_frontend_split_weights_from_path(const char* path);
  int load_frontend_split_weights_from_memory(const uint8_t* data, size_t size);

  // Audio to decoder memory.
  int process_audio_chunk(LarkspurStreamingState* state, const float* samples, size_t count,
                          int* new_frames);
  int encode(LarkspurStreamingState* state, bool is_final, int* new_frames);

  // Decoder memory to tokens.
  int compute_cross_kv(LarkspurStreamingState* state);
  int run_decoder_with_cross_kv(LarkspurStreamingState* state, const std::vector<int64_t>& tokens,
                                std::vector<float>& logits);
  int decode_step(LarkspurStreamingState* state, int token, float* logits);
  // On success *tokens is a malloc'ed buffer (null when *token_count is 0) the caller frees.
  int decode_full(LarkspurStreamingState* state, const int* prefix, int prefix_count,
                  int** tokens, int* token_count, ContextBiaser* biaser);
  void decoder_reset(LarkspurStreamingState* state);

  std::string tokens_to_text(const std::vector<int64_t>& tokens) const;
  std::vector<int> text_to_tokens(const std::string& text) const;

  const LarkspurStreamingConfig& get_config() const { return config; }
  BinTokenizer* get_tokenizer() const { return tokenizer.get(); }
  bool has_decoder() const { return decoder_kv_session != nullptr; }

  // Cross-attention weights left by an attention decoder: one block per layer per decoded
  // position (token row), each block `alignment_heads` x `alignment_frames` floats, in the
  // order [row][layer][head][frame]. decode_full starts them afresh (nothing recorded before
  // it belongs to its tokens); the reader empties them (clear_alignment).
  std::vector<float> alignment_weights;
  int32_t alignment_heads = 0;
  int32_t alignment_frames = 0;
  int32_t alignment_blocks = 0;
  void clear_alignment();

  // Guards the inference operations.
  std::mutex mutex;

 private:
  int create_session(const char* path, OrtSession** session, void** map, size_t* map_len,
                     const char* what);
  int create_session_from_memory(const uint8_t* data, size_t size, OrtSession** session,
                                 const char* what);
  int ensure_cross_kv(LarkspurStreamingState* state, const char* function);
  int decode_run(LarkspurStreamingState* state, const std::vector<int64_t>& tokens,
                 std::vector<float>& logits);
  int choose(float* row, ContextBiaser* biaser) const;
  int install_decoder(OrtSession* session, void* map, size_t map_len);
  int open_decoder(const char* path, const char* function);
  int adopt_decoder(int made, OrtSession* session, void* map, size_t map_len,
                    const char* function);
  bool has_sessions() const;
  int record_attention(OrtValue** outputs, size_t rows);

  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  OrtSessionOptions* session_options = nullptr;
  OrtMemoryInfo* memory_info = nullptr;
  std::unique_ptr<LarkspurOrtAllocator> allocator;
  OrtSession* frontend_session = nullptr;
  OrtSession* encoder_session = nullptr;
  OrtSession* adapter_session = nullptr;
  OrtSession* cross_kv_session = nullptr;
  OrtSession* decoder_kv_session = nullptr;
  std::unique_ptr<BinTokenizer> tokenizer;
  LarkspurStreamingConfig config;
  void* frontend_map = nullptr;
  size_t frontend_map_len = 0;
  void* encoder_map = nullptr;
  size_t encoder_map_len = 0;
  void* adapter_map = nullptr;
  size_t adapter_map_len = 0;
  void* cross_kv_map = nullptr;
  size_t cross_kv_map_len = 0;
  void* decoder_kv_map = nullptr;
  size_t decoder_kv_map_len = 0;
  bool log_ort_run = false;
  std::vector<FrontendSplitWeight> frontend_split_weights;
  // The decoder's output names, asked once per installed decoder, and where the outputs
  // the model reads stand among them.
  std::vector<std::string> decoder_output_names;
  std::vector<const char*> decoder_output_ptrs;
  size_t logits_index = 0;
  size_t k_self_index = 0;
  size_t v_self_index = 0;
  std::vector<size_t> attention_indexes;  // one per layer, or empty
  // Scratch reused across calls so a decoding step allocates nothing once warm.
  std::vector<float> chunk_copy;
  std::vector<float> encoded_rows;
  std::vector<int64_t> token_copy;
  std::vector<float> step_logits;
};

}  // namespace larkspur
