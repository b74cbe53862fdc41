// Audio to decoder memory: the frontend turns chunks of samples into feature frames, the
// encoder and adapter turn the stable frames into decoder memory.
#include <algorithm>
#include <string>

#include "larkspur-streaming-model/larkspur_streaming_model.h"
#include "larkspur-streaming-model/streaming_outputs.h"
#include "larkspur-utils/diagnostics.h"
#include "ort-utils/ort_api.h"
#include "ort-utils/ort_query.h"

namespace larkspur {

using streaming::OutputView;

namespace {

// Samples carried from one frontend run to the next. The state's buffer and the model's
// sample_buffer_out must both hold exactly this many, because the copy back into the state uses it
// as its length.
constexpr size_t kSampleCarry = 79;
constexpr ONNXTensorElementDataType kFloat = ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
constexpr ONNXTensorElementDataType kInt64 = ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;

}  // namespace

// Runs the frontend on one chunk together with the carry of the previous one, appends the
// resulting frames to state->features and stores the new carry. Chunks of a stream must therefore
// arrive in order. new_frames may be null and is not written when the call fails. Returns -1 when
// a tensor cannot be created or inspected, and 1 for the other failures.
int LarkspurStreamingModel::process_audio_chunk(LarkspurStreamingState* state, const float* samples,
                                                size_t count, int* new_frames) {
  if (state == nullptr) {
    LARKSPUR_LOG("State is null\n");
    return 1;
  }
  if (samples == nullptr && count > 0) {
    LARKSPUR_LOG("Audio chunk is null but chunk_len > 0\n");
    return 1;
  }
  // An empty chunk succeeds without a run, so the carry buffers and counters stay as they are.
  if (count == 0) {
    if (new_frames) *new_frames = 0;
    return 0;
  }
  std::lock_guard<std::mutex> lock(mutex);
  if (frontend_session == nullptr) {
    LARKSPUR_LOG("Frontend model is not loaded");
    return 1;
  }
  const size_t conv1_count = static_cast<size_t>(config.d_model_frontend) * 4;
  const size_t conv2_count = static_cast<size_t>(config.c1) * 4;
  const size_t width = static_cast<size_t>(config.encoder_dim);
  // The tensors below lend the state's buffers to the runtime at the configured sizes.
  if (state->sample_buffer.size() != kSampleCarry || state->conv1_buffer.size() != conv1_count ||
      state->conv2_buffer.size() != conv2_count ||
      state->features.size() != static_cast<size_t>(state->total_features) * width) {
    LARKSPUR_LOG("State was not reset for this model's configuration");
    return 1;
  }

  // The runtime takes a mutable pointer and borrows the memory, so the caller's const samples are
  // copied first.
  chunk_copy.assign(samples, samples + count);
  const int64_t audio_shape[2] = {1, static_cast<int64_t>(count)};
  const int64_t carry_shape[2] = {1, static_cast<int64_t>(kSampleCarry)};
  const int64_t one_shape[1] = {1};
  const int64_t conv1_shape[3] = {1, config.d_model_frontend, 4};
  const int64_t conv2_shape[3] = {1, config.c1, 4};
  struct Input {
    const char* name;
    void* data;
    size_t bytes;
    const int64_t* shape;
    size_t rank;
    ONNXTensorElementDataType type;
  };
  // These entries point into the state, the chunk copy and the local shapes without owning
  // anything, so all of those must stay in place until the run is over. The two counters are lent
  // directly as one-element tensors.
  std::vector<Input> feeds = {
      {"audio_chunk", chunk_copy.data(), count * sizeof(float), audio_shape, 2, kFloat},
      {"sample_buffer", state->sample_buffer.data(), kSampleCarry * sizeof(float), carry_shape, 2, kFloat},
      {"sample_len", &state->sample_len, sizeof(int64_t), one_shape, 1, kInt64},
      {"conv1_buffer", state->conv1_buffer.data(), conv1_count * sizeof(float), conv1_shape, 3, kFloat},
      {"conv2_buffer", state->conv2_buffer.data(), conv2_count * sizeof(float), conv2_shape, 3, kFloat},
      {"frame_count", &state->frame_count, sizeof(int64_t), one_shape, 1, kInt64},
  };
  // Weights kept outside the model file go in as further named inputs. The loop variable is a
  // reference because the feeds keep pointers to the name, data and shape, which would dangle with
  // a copy.
  for (FrontendSplitWeight& weight : frontend_split_weights) {
    feeds.push_back({weight.name.c_str(), weight.data.data(), weight.data.size() * sizeof(float),
                     weight.shape.data(), weight.shape.size(), kFloat});
  }
  std::vector<OrtValue*> inputs(feeds.size(), nullptr);
  std::vector<const char*> input_names;
  // Names and tensors are built in the same order, since the runtime pairs them by index. Slots
  // not yet reached are null when a failure releases the whole list.
  for (size_t i = 0; i < feeds.size(); ++i) {
    input_names.push_back(feeds[i].name);
    if (!LARKSPUR_ORT_OK(api, api->CreateTensorWithDataAsOrtValue(
                                  memory_info, feeds[i].data, feeds[i].bytes, feeds[i].shape,
                                  feeds[i].rank, feeds[i].type, &inputs[i]))) {
      streaming::release_values(api, inputs.data(), inputs.size());
      return -1;
    }
  }
  const char* output_names[6] = {"features",          "sample_buffer_out", "sample_len_out",
                                 "conv1_buffer_out",  "conv2_buffer_out",  "frame_count_out"};
  OrtValue* outputs[6] = {};
  OrtStatus* status = ort_run(api, frontend_session, input_names.data(), inputs.data(),
                              inputs.size(), output_names, 6, outputs, "frontend_session",
                              log_ort_run);
  streaming::release_values(api, inputs.data(), inputs.size());
  if (!LARKSPUR_ORT_OK(api, status)) {
    streaming::release_values(api, outputs, 6);
    return 1;
  }

  OutputView views[6];
  for (size_t i = 0; i < 6; ++i) {
    if (streaming::inspect_output(api, outputs[i], views[i]) != 0) {
      streaming::release_values(api, outputs, 6);
      return -1;
    }
  }
  // Everything is checked before the state changes, so a mismatched model leaves it intact.
  const bool shaped = streaming::output_shaped(views[0], "features",
                                               {1, -1, static_cast<int64_t>(width)});
  // The carries are checked by type and element count, which is what the fixed-length copies below
  // rely on. The frame axis of the features was left open, because a chunk may yield any number of
  // frames.
  const bool sound = shaped &&
                     streaming::output_holds(views[1], "sample_buffer_out", kFloat, kSampleCarry) &&
                     streaming::output_holds(views[2], "sample_len_out", kInt64, 1) &&
                     streaming::output_holds(views[3], "conv1_buffer_out", kFloat, conv1_count) &&
                     streaming::output_holds(views[4], "conv2_buffer_out", kFloat, conv2_count) &&
                     streaming::output_holds(views[5], "frame_count_out", kInt64, 1);
  // Without the right rank dims[1] may not exist, so it is read after the shape has passed.
  const int64_t frames = shaped ? views[0].dims[1] : 0;
  // total_features is a 32-bit count. The sum is formed in 64 bits so that it can be compared with
  // the limit before anything wraps.
  if (!sound || static_cast<int64_t>(state->total_features) + frames > INT32_MAX) {
    if (sound) LARKSPUR_LOG("Too many feature frames for one segment");
    streaming::release_values(api, outputs, 6);
    return 1;
  }
  // A short chunk may complete no frame. The carry below is still updated, so its samples count
  // towards the next chunk.
  if (frames > 0) {
    state->features.insert(state->features.end(), views[0].floats(),
                           views[0].floats() + static_cast<size_t>(frames) * width);
    state->total_features += static_cast<int32_t>(frames);
  }
  // The carry is overwritten in place, never resized, so the size check at the start of the next
  // call still holds.
  std::copy_n(views[1].floats(), kSampleCarry, state->sample_buffer.begin());
  state->sample_len = views[2].int64s()[0];
  std::copy_n(views[3].floats(), conv1_count, state->conv1_buffer.begin());
  std::copy_n(views[4].floats(), conv2_count, state->conv2_buffer.begin());
  state->frame_count = views[5].int64s()[0];
  streaming::release_values(api, outputs, 6);
  if (new_frames) *new_frames = static_cast<int>(frames);
  return 0;
}

// Encodes the feature frames that have become stable since the last call and appends one memory
// row for each. The encoder sees a window with context on both sides, while the adapter gets the
// new rows alone. The state is changed after both runs have been accepted, so after a failure the
// next call takes up the same frames again.
int LarkspurStreamingModel::encode(LarkspurStreamingState* state, bool is_final, int* new_frames) {
  if (state == nullptr) {
    LARKSPUR_LOG("State is null\n");
    return 1;
  }
  if (log_ort_run) {
    LARKSPUR_LOG("streaming encode: total_features=%d, encoder_frames_emitted=%d, memory_len=%d, is_final=%d",
                 state->total_features, state->encoder_frames_emitted, state->memory_len,
                 is_final ? 1 : 0);
  }
  // Set early so that the returns with nothing to do, and the errors from here on, report 0 new
  // frames.
  if (new_frames) *new_frames = 0;
  if (state->total_features == 0) return 0;

  const int64_t total = state->total_features;
  // The last total_lookahead frames wait until later audio gives them context: with 24 frames and
  // a lookahead of 2, 22 are stable. The final call releases all 24. The lower bound covers a
  // segment shorter than the lookahead.
  const int64_t stable = std::max<int64_t>(0, is_final ? total : total - config.total_lookahead);
  const int64_t fresh = stable - state->encoder_frames_emitted;
  if (log_ort_run) {
    LARKSPUR_LOG("streaming encode: stable_count=%d, new_frames=%d", static_cast<int>(stable),
                 static_cast<int>(fresh));
  }
  // The difference can be negative: after a final call has emitted 24 frames, one more frame with
  // a lookahead of 2 gives 23 - 24 = -1. Nothing is encoded until the stable count passes what was
  // emitted.
  if (fresh <= 0) return 0;
  // Goes back depth * 16 frames before the first new one for left context, or to the start of the
  // segment. With depth 2 and 100 frames emitted the window starts at 68; with 20 emitted it
  // starts at 0.
  const int64_t start = std::max<int64_t>(
      0, static_cast<int64_t>(state->encoder_frames_emitted) - static_cast<int64_t>(config.depth) * 16);
  // The window runs to the last feature, not the last stable one, so the held-back frames serve as
  // right context for the new ones.
  const int64_t window = total - start;
  if (log_ort_run) {
    LARKSPUR_LOG("streaming encode: window_start=%d, window_size=%d", static_cast<int>(start),
                 static_cast<int>(window));
  }

  std::lock_guard<std::mutex> lock(mutex);
  const size_t enc = static_cast<size_t>(config.encoder_dim);
  const size_t dec = static_cast<size_t>(config.decoder_dim);
  if (encoder_session == nullptr || adapter_session == nullptr) {
    LARKSPUR_LOG("Encoder or adapter model is not loaded");
    return 1;
  }
  // Both buffers must match their counters: the features are lent to the runtime by offset and
  // length, and the memory gets new rows appended behind the old ones.
  if (state->features.size() != static_cast<size_t>(total) * enc ||
      state->memory.size() != static_cast<size_t>(state->memory_len) * dec) {
    LARKSPUR_LOG("State was not reset for this model's configuration");
    return 1;
  }

  const int64_t window_shape[3] = {1, window, config.encoder_dim};
  OrtValue* features = nullptr;
  // This tensor points into state->features, so that vector must not grow before the encoder has
  // run.
  if (!LARKSPUR_ORT_OK(api, api->CreateTensorWithDataAsOrtValue(
                                memory_info, state->features.data() + static_cast<size_t>(start) * enc,
                                static_cast<size_t>(window) * enc * sizeof(float), window_shape, 3,
                                kFloat, &features))) {
    return -1;
  }
  const char* encoder_in[1] = {"features"};
  const char* encoder_out[1] = {"encoded"};
  OrtValue* encoded = nullptr;
  OrtStatus* status = ort_run(api, encoder_session, encoder_in, &features, 1, encoder_out, 1,
                              &encoded, "encoder_session", log_ort_run);
  api->ReleaseValue(features);
  if (!LARKSPUR_ORT_OK(api, status)) {
    streaming::release_values(api, &encoded, 1);
    return 1;
  }
  OutputView view;
  if (streaming::inspect_output(api, encoded, view) != 0) {
    streaming::release_values(api, &encoded, 1);
    return -1;
  }
  if (!streaming::output_shaped(view, "encoded", {1, -1, static_cast<int64_t>(enc)})) {
    streaming::release_values(api, &encoded, 1);
    return 1;
  }
  const int64_t rows = view.dims[1];
  // Rows before this index are context that was emitted earlier. With 100 emitted and a window
  // from 68, first is 32, and 4 new frames take rows 32 to 35. Rows after those belong to the
  // lookahead and are encoded again by a later call.
  const int64_t first = state->encoder_frames_emitted - start;
  // The encoder decides how many rows it returns, so the range is checked before the pointer
  // arithmetic that relies on it.
  if (first < 0 || first + fresh > rows) {
    streaming::release_values(api, &encoded, 1);
    LARKSPUR_LOG("Encoder window misaligned: start_idx=%d, new_frames=%d, total=%d",
                 static_cast<int>(first), static_cast<int>(fresh), static_cast<int>(rows));
    return 1;
  }
  const float* from = view.floats() + static_cast<size_t>(first) * enc;
  // The new rows are copied out so that the encoder's output can be released before the adapter
  // runs on them.
  encoded_rows.assign(from, from + static_cast<size_t>(fresh) * enc);
  streaming::release_values(api, &encoded, 1);

  const int64_t rows_shape[3] = {1, fresh, config.encoder_dim};
  const int64_t offset_shape[1] = {1};
  // The position of the first new row, lent from a local variable. The state's own offset moves on
  // once the adapter's output has been accepted.
  int64_t pos_offset = state->pos_offset;
  OrtValue* adapter_inputs[2] = {};
  if (!LARKSPUR_ORT_OK(api, api->CreateTensorWithDataAsOrtValue(
                                memory_info, encoded_rows.data(), encoded_rows.size() * sizeof(float),
                                rows_shape, 3, kFloat, &adapter_inputs[0])) ||
      !LARKSPUR_ORT_OK(api, api->CreateTensorWithDataAsOrtValue(memory_info, &pos_offset,
                                                                sizeof pos_offset, offset_shape, 1,
                                                                kInt64, &adapter_inputs[1]))) {
    streaming::release_values(api, adapter_inputs, 2);
    return -1;
  }
  const char* adapter_in[2] = {"encoded", "pos_offset"};
  const char* adapter_out[1] = {"memory"};
  OrtValue* memory = nullptr;
  status = ort_run(api, adapter_session, adapter_in, adapter_inputs, 2, adapter_out, 1, &memory,
                   "adapter_session", log_ort_run);
  streaming::release_values(api, adapter_inputs, 2);
  if (!LARKSPUR_ORT_OK(api, status)) {
    streaming::release_values(api, &memory, 1);
    return 1;
  }
  // The view still describes the released encoder output until this call fills it again for the
  // memory tensor.
  if (streaming::inspect_output(api, memory, view) != 0) {
    streaming::release_values(api, &memory, 1);
    return -1;
  }
  // The adapter must return exactly one row per new frame, or memory_len would no longer match the
  // frames emitted.
  if (!streaming::output_shaped(view, "memory", {1, fresh, static_cast<int64_t>(dec)})) {
    streaming::release_values(api, &memory, 1);
    return 1;
  }
  state->memory.insert(state->memory.end(), view.floats(),
                       view.floats() + static_cast<size_t>(fresh) * dec);
  state->memory_len += static_cast<int32_t>(fresh);
  if (log_ort_run) LARKSPUR_LOG("streaming encode: memory_len_after=%d", state->memory_len);
  // The cached cross keys cover the memory before these rows. Clearing the flag makes the next
  // decoding call compute them again over the whole memory, and run_decoder_with_cross_kv refuses
  // to run until then.
  state->cross_kv_valid = false;
  streaming::release_values(api, &memory, 1);
  // Moves to the stable count, not the total, so the held-back frames count as new next time.
  // pos_offset grows by the same number of frames, which keeps the adapter's positions continuous
  // across calls.
  state->encoder_frames_emitted = static_cast<int32_t>(stable);
  state->pos_offset += fresh;
  if (new_frames) *new_frames = static_cast<int>(fresh);
  return 0;
}

}  // namespace larkspur
