// Decoder memory to tokens: cross keys and values, decoder runs over the self-attention
// cache, single steps, and whole-segment greedy decoding with a speculative prefix and
// key-term biasing.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bin-tokenizer/bin_tokenizer.h"
#include "larkspur-streaming-model/larkspur_streaming_model.h"
#include "larkspur-streaming-model/streaming_outputs.h"
#include "larkspur-utils/diagnostics.h"
#include "ort-utils/ort_api.h"
#include "ort-utils/ort_query.h"
#include "transcriber/context_biaser.h"

namespace larkspur {

using streaming::OutputView;

namespace {

constexpr ONNXTensorElementDataType kFloat = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;

}  // namespace

// Runs the cross-attention session over the whole of state->memory and keeps its keys and values
// in the state for later decoder runs. The cached vectors, cross_len and cross_kv_valid are
// written after both outputs have passed their checks, so a failed call leaves the previous
// contents as they were. Returns -1 when a tensor cannot be created or inspected, and 1 for
// refused input, a failed run or a wrong shape.
int LarkspurStreamingModel::compute_cross_kv(LarkspurStreamingState* state) {
  if (state == nullptr || cross_kv_session == nullptr || state->memory_len == 0) return 1;
  const size_t dec = static_cast<size_t>(config.decoder_dim);
  // The input tensor borrows state->memory under a shape built from memory_len and decoder_dim, so
  // a buffer of any other size would not match what the runtime reads.
  if (state->memory.size() != static_cast<size_t>(state->memory_len) * dec) {
    LARKSPUR_LOG("State was not reset for this model's configuration");
    return 1;
  }
  const int64_t shape[3] = {1, state->memory_len, config.decoder_dim};
  OrtValue* memory = nullptr;
  if (!LARKSPUR_ORT_OK(api, api->CreateTensorWithDataAsOrtValue(
                                memory_info, state->memory.data(), state->memory.size() * sizeof(float),
                                shape, 3, kFloat, &memory))) {
    return -1;
  }
  const char* input_names[1] = {"memory"};
  const char* output_names[2] = {"k_cross", "v_cross"};
  OrtValue* outputs[2] = {};
  OrtStatus* status = ort_run(api, cross_kv_session, input_names, &memory, 1, output_names, 2,
                              outputs, "cross_kv_session", log_ort_run);
  // Released before the status is looked at, so every path below is rid of the input. This frees
  // the wrapper; the floats still belong to state->memory.
  api->ReleaseValue(memory);
  if (!LARKSPUR_ORT_OK(api, status)) {
    streaming::release_values(api, outputs, 2);
    return 1;
  }
  OutputView k, v;
  if (streaming::inspect_output(api, outputs[0], k) != 0 ||
      streaming::inspect_output(api, outputs[1], v) != 0) {
    streaming::release_values(api, outputs, 2);
    return -1;
  }
  if (k.dims.size() != 5) {
    streaming::release_values(api, outputs, 2);
    LARKSPUR_LOG("Expected 5D cross KV tensor\n");
    return 1;
  }
  // The frame count is taken from the keys themselves, so the shape check holds the values to the
  // same count and the remaining axes to the configuration.
  const int64_t length = k.dims[3];
  const std::vector<int64_t> expected = {config.depth, 1, config.nheads, length, config.head_dim};
  if (length <= 0 || length > INT32_MAX || !streaming::output_shaped(k, "k_cross", expected) ||
      !streaming::output_shaped(v, "v_cross", expected)) {
    streaming::release_values(api, outputs, 2);
    if (length <= 0) LARKSPUR_LOG("Cross K/V covers no memory frame");
    return 1;
  }
  // The floats are copied into the state because the output tensors are released a few lines
  // further down.
  state->k_cross.assign(k.floats(), k.floats() + k.count);
  state->v_cross.assign(v.floats(), v.floats() + v.count);
  state->cross_len = static_cast<int32_t>(length);
  state->cross_kv_valid = true;
  streaming::release_values(api, outputs, 2);
  return 0;
}

// Feeds the tokens as the positions after the self_len already cached, then replaces the cache
// with the longer one the model returns, so successive calls continue one sequence. On success
// logits holds one row of vocab_size floats per token, in token order. The cross keys and values
// must be valid already; this method does not compute them.
int LarkspurStreamingModel::run_decoder_with_cross_kv(LarkspurStreamingState* state,
                                                      const std::vector<int64_t>& tokens,
                                                      std::vector<float>& logits) {
  if (state == nullptr || decoder_kv_session == nullptr) return 1;
  if (!state->cross_kv_valid || state->cross_len == 0) {
    LARKSPUR_LOG("Cross K/V not valid, call compute_cross_kv first\n");
    return 1;
  }
  if (tokens.empty()) return 1;
  const size_t n = tokens.size();
  const size_t row = static_cast<size_t>(config.depth) * static_cast<size_t>(config.nheads) *
                     static_cast<size_t>(config.head_dim);
  // Each cached position takes depth * nheads * head_dim floats in each of the two vectors. With
  // self_len 0 the count is 0, and the first run of a sequence passes caches whose position axis
  // is 0.
  const size_t self_count = row * static_cast<size_t>(state->self_len);
  const size_t cross_count = row * static_cast<size_t>(state->cross_len);
  if (state->k_cross.size() != cross_count || state->v_cross.size() != cross_count) {
    LARKSPUR_LOG("Cross K/V does not match the configuration");
    return 1;
  }
  // Brings the cache to the size that self_shape promises the runtime. After decoder_reset both
  // sizes are already 0 and nothing is resized.
  if (state->k_self.size() != self_count) state->k_self.resize(self_count, 0.0f);
  if (state->v_self.size() != self_count) state->v_self.resize(self_count, 0.0f);

  // The runtime call takes a mutable pointer and does not copy the data, so the const tokens go
  // into a buffer that stays in place until the run is over.
  token_copy.assign(tokens.begin(), tokens.end());
  const int64_t token_shape[2] = {1, static_cast<int64_t>(n)};
  const int64_t self_shape[5] = {config.depth, 1, config.nheads, state->self_len, config.head_dim};
  const int64_t cross_shape[5] = {config.depth, 1, config.nheads, state->cross_len, config.head_dim};
  OrtValue* inputs[5] = {};
  // The chain stops at the first tensor that cannot be made. The slots after it keep their initial
  // null, which lets the cleanup hand over all five slots whatever the point of failure.
  const bool made =
      LARKSPUR_ORT_OK(api, api->CreateTensorWithDataAsOrtValue(
                               memory_info, token_copy.data(), n * sizeof(int64_t), token_shape, 2,
                               ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &inputs[0])) &&
      LARKSPUR_ORT_OK(api, api->CreateTensorWithDataAsOrtValue(memory_info, state->k_self.data(),
                                                               self_count * sizeof(float), self_shape,
                                                               5, kFloat, &inputs[1])) &&
      LARKSPUR_ORT_OK(api, api->CreateTensorWithDataAsOrtValue(memory_info, state->v_self.data(),
                                                               self_count * sizeof(float), self_shape,
                                                               5, kFloat, &inputs[2])) &&
      LARKSPUR_ORT_OK(api, api->CreateTensorWithDataAsOrtValue(memory_info, state->k_cross.data(),
                                                               cross_count * sizeof(float), cross_shape,
                                                               5, kFloat, &inputs[3])) &&
      LARKSPUR_ORT_OK(api, api->CreateTensorWithDataAsOrtValue(memory_info, state->v_cross.data(),
                                                               cross_count * sizeof(float), cross_shape,
                                                               5, kFloat, &inputs[4]));
  if (!made) {
    streaming::release_values(api, inputs, 5);
    return -1;
  }
  const char* input_names[5] = {"token", "k_self", "v_self", "out_k_cross", "out_v_cross"};
  // The outputs are requested by the decoder's own name list, whose length depends on the loaded
  // decoder. Logits, caches and attention are therefore found through stored indexes, not fixed
  // positions.
  const size_t output_count = decoder_output_ptrs.size();
  std::vector<OrtValue*> outputs(output_count, nullptr);
  OrtStatus* status = ort_run(api, decoder_kv_session, input_names, inputs, 5,
                              decoder_output_ptrs.data(), output_count, outputs.data(),
                              "decoder_kv_session", log_ort_run);
  streaming::release_values(api, inputs, 5);
  if (!LARKSPUR_ORT_OK(api, status)) {
    streaming::release_values(api, outputs.data(), output_count);
    return 1;
  }

  OutputView logit_view, k_view, v_view;
  if (streaming::inspect_output(api, outputs[logits_index], logit_view) != 0 ||
      streaming::inspect_output(api, outputs[k_self_index], k_view) != 0 ||
      streaming::inspect_output(api, outputs[v_self_index], v_view) != 0) {
    streaming::release_values(api, outputs.data(), output_count);
    return -1;
  }
  // A cache of another rank gives -1, which fails the range test below, so dims[3] is not read
  // from a shorter list.
  const int64_t new_len = k_view.dims.size() == 5 ? k_view.dims[3] : -1;
  const std::vector<int64_t> cache = {config.depth, 1, config.nheads, new_len, config.head_dim};
  const bool sound =
      streaming::output_shaped(logit_view, "logits",
                               {1, static_cast<int64_t>(n), config.vocab_size}) &&
      new_len >= 0 && new_len <= INT32_MAX && streaming::output_shaped(k_view, "out_k_self", cache) &&
      streaming::output_shaped(v_view, "out_v_self", cache);
  if (!sound) {
    if (new_len < 0) LARKSPUR_LOG("Model output out_k_self is not 5-dimensional");
    streaming::release_values(api, outputs.data(), output_count);
    return 1;
  }
  // Attention is recorded before the logits and the cache are taken over, so when it is refused
  // self_len and the cached keys and values still describe the sequence before this run.
  const int attention = record_attention(outputs.data(), n);
  if (attention != 0) {
    streaming::release_values(api, outputs.data(), output_count);
    return attention;
  }
  logits.assign(logit_view.floats(), logit_view.floats() + logit_view.count);
  state->k_self.assign(k_view.floats(), k_view.floats() + k_view.count);
  state->v_self.assign(v_view.floats(), v_view.floats() + v_view.count);
  state->self_len = static_cast<int32_t>(new_len);
  streaming::release_values(api, outputs.data(), output_count);
  return 0;
}

// Appends the run's cross-attention, one block per token row and layer, so that a run over
// several tokens (a speculative prefix) leaves one row per token like single steps do.
int LarkspurStreamingModel::record_attention(OrtValue** outputs, size_t rows) {
  if (attention_indexes.empty()) return 0;
  // All layers are inspected and checked in a first pass and appended in a second, so a bad layer
  // cannot leave half a token's rows in the record.
  std::vector<OutputView> views(attention_indexes.size());
  int64_t heads = -1, frames = -1;
  for (size_t layer = 0; layer < attention_indexes.size(); ++layer) {
    OutputView& view = views[layer];
    if (streaming::inspect_output(api, outputs[attention_indexes[layer]], view) != 0) return -1;
    const std::string name = "cross_attentions." + std::to_string(layer);
    if (view.dims.size() != 4) {
      LARKSPUR_LOG("Model output %s is not 4-dimensional", name.c_str());
      return 1;
    }
    // Layer 0 sets the head and frame counts, and the other layers must match them: the flat
    // record stores a single pair of counts for all its blocks.
    if (layer == 0) {
      heads = view.dims[1];
      frames = view.dims[3];
    }
    if (heads <= 0 || frames <= 0 || heads > INT32_MAX || frames > INT32_MAX ||
        !streaming::output_shaped(view, name.c_str(), {1, heads, static_cast<int64_t>(rows), frames})) {
      if (heads <= 0 || frames <= 0) LARKSPUR_LOG("Model output %s is empty", name.c_str());
      return 1;
    }
  }
  if (alignment_blocks > 0 && (alignment_heads != heads || alignment_frames != frames)) {
    // Left over from a decode over other memory: it can no longer be matched to tokens.
    clear_alignment();
  }
  if (alignment_blocks == 0) {
    alignment_heads = static_cast<int32_t>(heads);
    alignment_frames = static_cast<int32_t>(frames);
  }
  const size_t f = static_cast<size_t>(frames);
  const size_t h_count = static_cast<size_t>(heads);
  for (size_t r = 0; r < rows; ++r) {
    for (const OutputView& view : views) {
      for (size_t h = 0; h < h_count; ++h) {
        // A layer is laid out as heads, then token rows, then frames, while the record wants the
        // token outermost. With 3 rows and 10 frames, row 2 of head 1 starts at (1 * 3 + 2) * 10 =
        // 50.
        const float* from = view.floats() + (h * rows + r) * f;
        alignment_weights.insert(alignment_weights.end(), from, from + f);
      }
    }
  }
  // One block is the heads * frames floats of one token in one layer, so a run over 3 tokens with
  // 2 layers adds 6 blocks.
  alignment_blocks += static_cast<int32_t>(rows * views.size());
  return 0;
}

// Computes the cross keys and values when encode has marked them stale, and otherwise returns at
// once. The caller passes its own name so that the diagnostic points at the decoding call that
// failed.
int LarkspurStreamingModel::ensure_cross_kv(LarkspurStreamingState* state, const char* function) {
  if (state->cross_kv_valid) return 0;
  const int result = compute_cross_kv(state);
  if (result != 0) write_diagnostic(__FILE__, __LINE__, function, "Failed to compute cross K/V\n");
  return result;
}

// One run inside decode_full, which already holds the mutex and has ensured the cross keys, so the
// check here normally passes straight through.
int LarkspurStreamingModel::decode_run(LarkspurStreamingState* state,
                                       const std::vector<int64_t>& tokens,
                                       std::vector<float>& logits) {
  // Each run of a whole-segment decode reports under the name its runs have always had.
  const int result = ensure_cross_kv(state, "operator()");
  if (result != 0) return result;
  return run_decoder_with_cross_kv(state, tokens, logits);
}

// Returns the id of the highest logit. The biaser changes the row in place, so a row must be
// passed here once; a second call would bias it again.
int LarkspurStreamingModel::choose(float* row, ContextBiaser* biaser) const {
  if (biaser != nullptr) biaser->apply(row, config.vocab_size);
  if (config.vocab_size < 2) return 0;
  int best = 0;
  for (int i = 1; i < config.vocab_size; ++i) {
    // The strict comparison leaves a tie with the lower id. If a boost of 1.0 lifts a trailing 9.0
    // to the leader's 10.0, the token with the smaller id is chosen.
    if (row[i] > row[best]) best = i;
  }
  return best;
}

// Feeds a single token after the cached positions and copies its scores to the caller, whose
// buffer must hold vocab_size floats. A failed run leaves that buffer unwritten. Calls build on
// each other through the cache, so a new sequence starts with decoder_reset.
int LarkspurStreamingModel::decode_step(LarkspurStreamingState* state, int token, float* logits) {
  if (state == nullptr) {
    LARKSPUR_LOG("State is null\n");
    return 1;
  }
  if (logits == nullptr) {
    LARKSPUR_LOG("Logits output is null\n");
    return 1;
  }
  // With no memory there is nothing to attend to: the end token gets 1.0 and the rest 0.0, so a
  // greedy caller stops. No model runs and the cache stays as it is.
  if (state->memory_len == 0) {
    if (config.vocab_size > 0) {
      std::fill(logits, logits + config.vocab_size, 0.0f);
      if (config.eos_id >= 0 && config.eos_id < config.vocab_size) logits[config.eos_id] = 1.0f;
    }
    return 0;
  }
  std::lock_guard<std::mutex> lock(mutex);
  const int result = ensure_cross_kv(state, __func__);
  if (result != 0) return result;
  const std::vector<int64_t> one(1, token);
  const int run = run_decoder_with_cross_kv(state, one, step_logits);
  // One token gives exactly one row, and the run has already checked that its width is vocab_size,
  // so the copy stays within step_logits.
  if (run == 0) std::memcpy(logits, step_logits.data(), sizeof(float) * static_cast<size_t>(config.vocab_size));
  return run;
}

// Decodes a segment greedily into a malloc'ed array that the caller frees; an empty result is a
// null pointer with count 0. A prefix is checked against the model in one run and kept as far as
// the model picks the same tokens. The self-attention cache is not cleared on entry, so decoding a
// segment again needs decoder_reset first. A failed run returns before either output is written.
int LarkspurStreamingModel::decode_full(LarkspurStreamingState* state, const int* prefix,
                                        int prefix_count, int** tokens, int* token_count,
                                        ContextBiaser* biaser) {
  if (state == nullptr) {
    LARKSPUR_LOG("State is null\n");
    return 1;
  }
  if (tokens == nullptr || token_count == nullptr) {
    LARKSPUR_LOG("Output pointers are null\n");
    return 1;
  }
  if (state->memory_len == 0) {
    *tokens = nullptr;
    *token_count = 0;
    return 0;
  }
  std::lock_guard<std::mutex> lock(mutex);
  // Caps the output by the length of the memory: 24 frames give 0.48 * 6.5 = 3.12, rounded up to 4
  // tokens, and 48 frames give 6.24, so 7. max_seq_len applies when it is smaller.
  const double per_frame = static_cast<double>(static_cast<float>(state->memory_len) * 0.02f);
  const int64_t limit = std::min<int64_t>(config.max_seq_len,
                                          static_cast<int64_t>(std::ceil(per_frame * 6.5)));
  // Clears matches left from an earlier decode, so that a key term has to begin within this
  // segment.
  if (biaser != nullptr) biaser->reset();
  int result = ensure_cross_kv(state, __func__);
  if (result != 0) return result;
  // Attention rows left by an earlier decode (one that failed, or whose rows nobody read)
  // cannot be matched to this decode's tokens: the record starts with this decode. A decoder
  // that records nothing leaves the record alone.
  if (!attention_indexes.empty()) clear_alignment();

  const size_t vocab = static_cast<size_t>(config.vocab_size);
  std::vector<int> out;
  std::vector<float> logits;
  int next = 0;
  if (prefix == nullptr || prefix_count <= 0) {
    result = decode_run(state, {config.bos_id}, logits);
    if (result != 0) return result;
    next = choose(logits.data(), biaser);
  } else {
    // The start token shifts the rows by one: row j predicts prefix[j], and the last row, at index
    // prefix_count, predicts the token after the prefix.
    std::vector<int64_t> run{config.bos_id};
    run.insert(run.end(), prefix, prefix + prefix_count);
    result = decode_run(state, run, logits);
    if (result != 0) return result;
    int agreed = 0;
    bool agreeing = true;
    int predicted_last = 0;
    // Row j is judged with the biaser advanced over prefix[0] to prefix[j - 1], as it would be in
    // single steps. The first mismatch ends the agreement for good: if the model wants A B C and
    // the prefix is A X C, agreed stays at 1 although C matches again.
    for (int j = 0; j <= prefix_count; ++j) {
      const int predicted = choose(logits.data() + static_cast<size_t>(j) * vocab, biaser);
      if (j < prefix_count) {
        if (biaser != nullptr) biaser->advance(prefix[j]);
        if (agreeing && predicted == prefix[j]) {
          ++agreed;
        } else {
          agreeing = false;
        }
      } else {
        predicted_last = predicted;
      }
    }
    // The agreed part is kept whole even when it is longer than the limit, which is tested further
    // down before a token is appended.
    out.assign(prefix, prefix + agreed);
    if (agreed == prefix_count) {
      // The cache and the biaser already stand at the end of the prefix, so the last row's
      // prediction can be used without another run.
      next = predicted_last;
    } else {
      // Start again from the agreed part; the attention rows of the discarded run go too.
      decoder_reset(state);
      if (!attention_indexes.empty()) clear_alignment();
      // The first run also cached the rejected tokens, so the sequence is rebuilt from the start
      // token and the agreed ones. With agreed at 0 this is the start token alone.
      std::vector<int64_t> rerun{config.bos_id};
      rerun.insert(rerun.end(), prefix, prefix + agreed);
      result = decode_run(state, rerun, logits);
      if (result != 0) return result;
      // The check above advanced the biaser over the entire prefix, rejected tokens included, so
      // it is replayed over the agreed part.
      if (biaser != nullptr) {
        biaser->reset();
        for (int j = 0; j < agreed; ++j) biaser->advance(prefix[j]);
      }
      next = choose(logits.data() + static_cast<size_t>(agreed) * vocab, biaser);
    }
  }
  // On each pass next has been chosen but neither stored nor fed. The end token is never fed or
  // returned, so from an empty cache five output tokens leave self_len at 6, counting the start
  // token.
  while (next != config.eos_id) {
    if (static_cast<int64_t>(out.size()) >= limit) break;
    out.push_back(next);
    if (biaser != nullptr) biaser->advance(next);
    // A failed run is an error: stopping here would pass a cut-off text off as complete.
    result = decode_run(state, {next}, logits);
    if (result != 0) return result;
    next = choose(logits.data(), biaser);
  }

  *token_count = static_cast<int>(out.size());
  *tokens = nullptr;
  if (!out.empty()) {
    int* buffer = static_cast<int*>(std::malloc(out.size() * sizeof(int)));
    if (buffer == nullptr) {
      *token_count = 0;
      return 1;
    }
    std::memcpy(buffer, out.data(), out.size() * sizeof(int));
    *tokens = buffer;
  }
  return 0;
}

// Forgets the decoded tokens but keeps the memory, the cross keys and values and the attention
// record, so the same segment can be decoded again without recomputing the cross keys.
void LarkspurStreamingModel::decoder_reset(LarkspurStreamingState* state) {
  if (state == nullptr) return;
  state->k_self.clear();
  state->v_self.clear();
  state->self_len = 0;
}

}  // namespace larkspur
