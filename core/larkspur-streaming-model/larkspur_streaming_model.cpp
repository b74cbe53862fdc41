// Construction, loading and destruction of the streaming model set.
#include "larkspur-streaming-model/larkspur_streaming_model.h"

#include <filesystem>
#include <string>

#include "bin-tokenizer/bin_tokenizer.h"
#include "larkspur-streaming-model/streaming_outputs.h"
#include "larkspur-utils/diagnostics.h"
#include "larkspur-utils/string_utils.h"
#include "ort-utils/ort_allocator.h"
#include "ort-utils/ort_api.h"
#include "ort-utils/ort_providers.h"
#include "ort-utils/ort_query.h"
#include "ort-utils/ort_session.h"

namespace larkspur {

namespace {

// Both load paths hand this same marker to BinTokenizer, so a model set read from files and one
// read from buffers treat text alike.
const char kSpaceMarker[] = "\xE2\x96\x81";

// Reports a session creation that failed or left no session, naming the loading operation.
bool session_made(int result, const OrtSession* session, const char* name, const char* function) {
  if (result != 0) {
    write_diagnostic(__FILE__, __LINE__, function, "Error: %d", result);
    return false;
  }
  // A zero result does not by itself mean success. A call that reports no error but leaves the
  // session null must stop the load as well, because later steps use the pointer unchecked.
  if (session == nullptr) {
    write_diagnostic(__FILE__, __LINE__, function, "Error: %s is nullptr", name);
    return false;
  }
  return true;
}

bool is_regular_file(const std::string& path) {
  // The error_code overload keeps a missing or unreadable path from throwing; it simply yields
  // false, which load() takes as "not there".
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

// Sets up what every later session shares: the environment, the memory description with its
// allocator, and the session options. A failing step is not returned to the caller. The member it
// would have filled stays null, and the loading methods fail later.
LarkspurStreamingModel::LarkspurStreamingModel(bool log_ort_run,
                                               const std::vector<std::string>& providers,
                                               const std::string& coreml_cache_dir)
    : log_ort_run(log_ort_run) {
  api = OrtGetApiBase()->GetApi(23);
  LARKSPUR_ORT_OK(api, ort_create_env(api, ORT_LOGGING_LEVEL_WARNING, "LarkspurStreamingModel", &env));
  // The allocator is made only once memory_info exists, since it is built from it. install_decoder
  // and collect_frontend_split_weights treat a null allocator as a failure.
  if (LARKSPUR_ORT_OK(api, api->CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault,
                                                    &memory_info))) {
    allocator = std::make_unique<LarkspurOrtAllocator>(memory_info);
  }
  // These options are configured once and used for every session, including a decoder swapped in
  // long after loading, so they must live as long as the model.
  if (LARKSPUR_ORT_OK(api, api->CreateSessionOptions(&session_options))) {
    ort_maybe_force_single_thread(api, session_options);
    ort_configure_ort_file_session(api, session_options);
    ort_configure_execution_providers(api, session_options, providers, coreml_cache_dir);
  }
}

// The order matters here. Sessions go first because a session made from a mapped file may still
// read from that mapping. Then come the mappings, the allocator ahead of the memory_info it was
// built from, and the environment last.
LarkspurStreamingModel::~LarkspurStreamingModel() {
  for (OrtSession* session : {frontend_session, encoder_session, adapter_session, cross_kv_session,
                              decoder_kv_session}) {
    if (session != nullptr) api->ReleaseSession(session);
  }
  // A mapping is null with length 0 when its model came from memory or never loaded, so these
  // calls also run with nothing to unmap.
  ort_unmap_model(frontend_map, frontend_map_len);
  ort_unmap_model(encoder_map, encoder_map_len);
  ort_unmap_model(adapter_map, adapter_map_len);
  ort_unmap_model(cross_kv_map, cross_kv_map_len);
  ort_unmap_model(decoder_kv_map, decoder_kv_map_len);
  allocator.reset();
  tokenizer.reset();
  if (session_options != nullptr) api->ReleaseSessionOptions(session_options);
  if (memory_info != nullptr) api->ReleaseMemoryInfo(memory_info);
  if (env != nullptr) api->ReleaseEnv(env);
}

int LarkspurStreamingModel::load(const char* model_dir, const char* tokenizer_path, int model_arch) {
  (void)model_arch;
  if (model_dir == nullptr) {
    LARKSPUR_LOG("Model directory is null\n");
    return 1;
  }
  // Only an object without any session may load. If a load fails after the first session was made,
  // that session stays until destruction, so a second attempt needs a new object. A failed
  // configuration leaves no session and can be retried.
  if (tokenizer_path == nullptr || has_sessions()) {
    LARKSPUR_LOG(tokenizer_path == nullptr ? "Tokenizer path is null" : "Model is already loaded");
    return -1;
  }
  const std::string dir(model_dir);
  auto path = [&dir](const char* name) { return append_path_component(dir, name); };

  // The configuration has to be read before any session is made, because install_decoder uses
  // config.depth to look for the attention outputs. The 1 that load_config returns becomes -1
  // here, leaving 1 to mean a null folder.
  int result = load_config(path("streaming_config.json").c_str());
  if (result != 0) {
    LARKSPUR_LOG("Error: %d", result);
    return -1;
  }
  const std::string split_model = path("frontend.model.ort");
  const std::string split_weights = path("frontend.weights.ort");
  // The split frontend is chosen only if both of its files exist. With frontend.model.ort present
  // but frontend.weights.ort missing, the load falls back to frontend.ort.
  const bool split = is_regular_file(split_model) && is_regular_file(split_weights);

  struct Step {
    std::string file;
    OrtSession** session;
    void** map;
    size_t* map_len;
    const char* name;
  };
  // Each step points at the members it fills, so session and mapping land in the object at once
  // and the destructor cleans up after a load that stops halfway.
  const Step steps[] = {
      {split ? split_model : path("frontend.ort"), &frontend_session, &frontend_map,
       &frontend_map_len, "frontend_session"},
      {path("encoder.ort"), &encoder_session, &encoder_map, &encoder_map_len, "encoder_session"},
      {path("adapter.ort"), &adapter_session, &adapter_map, &adapter_map_len, "adapter_session"},
      {path("cross_kv.ort"), &cross_kv_session, &cross_kv_map, &cross_kv_map_len,
       "cross_kv_session"},
  };
  for (const Step& step : steps) {
    result = ort_session_from_path(api, env, session_options, step.file.c_str(), step.session,
                                   step.map, step.map_len);
    if (!session_made(result, *step.session, step.name, __func__)) return -1;
    // The weights belong to the split frontend alone, so they are read right after its session and
    // before the encoder. Comparing the member's address singles out that step without relying on
    // its position in the table.
    if (split && step.session == &frontend_session) {
      result = load_frontend_split_weights_from_path(split_weights.c_str());
      if (result != 0) {
        LARKSPUR_LOG("Error: %d", result);
        return -1;
      }
    }
  }
  // The decoder stays out of the table because its outputs must be checked and their positions
  // recorded before it is installed. Passing __func__ makes a failure show up under load.
  if (open_decoder(path("decoder_kv.ort").c_str(), __func__) != 0) return -1;
  // The tokenizer comes last, so it remains null after any failed step, and the text conversions
  // then return empty results.
  tokenizer = std::make_unique<BinTokenizer>(tokenizer_path, kSpaceMarker,
                                             BinTokenizerEncoding::BytePair);
  return 0;
}

int LarkspurStreamingModel::load_from_memory(
    const uint8_t* frontend, size_t frontend_size, const uint8_t* encoder, size_t encoder_size,
    const uint8_t* adapter, size_t adapter_size, const uint8_t* cross_kv, size_t cross_kv_size,
    const uint8_t* decoder_kv, size_t decoder_kv_size, const uint8_t* tokenizer_data,
    size_t tokenizer_size, const LarkspurStreamingConfig& new_config, int model_arch,
    const uint8_t* frontend_weights, size_t frontend_weights_size) {
  (void)model_arch;
  if (has_sessions()) {
    LARKSPUR_LOG("Model is already loaded");
    return -1;
  }
  // This must precede the decoder step, as install_decoder reads config.depth.
  config = new_config;
  // Every buffer the model makes is sized from the configuration, so it must be sound.
  const std::string problem = streaming_config_problem(config);
  if (!problem.empty()) {
    LARKSPUR_LOG("Invalid streaming config: %s", problem.c_str());
    return -1;
  }
  struct Step {
    const uint8_t* data;
    size_t size;
    OrtSession** session;
    const char* name;
  };
  const Step steps[] = {
      {frontend, frontend_size, &frontend_session, "frontend_session"},
      {encoder, encoder_size, &encoder_session, "encoder_session"},
      {adapter, adapter_size, &adapter_session, "adapter_session"},
      {cross_kv, cross_kv_size, &cross_kv_session, "cross_kv_session"},
  };
  for (const Step& step : steps) {
    const int result =
        ort_session_from_memory(api, env, session_options, step.data, step.size, step.session);
    if (!session_made(result, *step.session, step.name, __func__)) return -1;
    // Separate weights are optional: a null pointer or a size of 0 means the frontend is used
    // without them, and the load goes on.
    if (step.session == &frontend_session && frontend_weights != nullptr &&
        frontend_weights_size != 0) {
      const int weights = load_frontend_split_weights_from_memory(frontend_weights,
                                                                  frontend_weights_size);
      if (weights != 0) {
        LARKSPUR_LOG("Error: %d", weights);
        return -1;
      }
    }
  }
  OrtSession* decoder = nullptr;
  const int made =
      ort_session_from_memory(api, env, session_options, decoder_kv, decoder_kv_size, &decoder);
  // There is no file mapping behind a decoder made from bytes, hence the null map and zero length.
  // They are stored with the session, so a later swap or the destructor has nothing to unmap.
  if (adopt_decoder(made, decoder, nullptr, 0, __func__) != 0) return -1;
  tokenizer = std::make_unique<BinTokenizer>(tokenizer_data, tokenizer_size, kSpaceMarker,
                                             BinTokenizerEncoding::BytePair);
  return 0;
}

// True as soon as one session exists, so a partly loaded object counts as loaded too.
bool LarkspurStreamingModel::has_sessions() const {
  return frontend_session != nullptr || encoder_session != nullptr || adapter_session != nullptr ||
         cross_kv_session != nullptr || decoder_kv_session != nullptr;
}

int LarkspurStreamingModel::replace_decoder_kv_from_path(const char* path) {
  return open_decoder(path, __func__);
}

int LarkspurStreamingModel::replace_decoder_kv_from_memory(const uint8_t* data, size_t size) {
  OrtSession* session = nullptr;
  const int made = ort_session_from_memory(api, env, session_options, data, size, &session);
  return adopt_decoder(made, session, nullptr, 0, __func__);
}

// Makes the session in local variables rather than in the members, so the decoder in use is
// untouched until adopt_decoder accepts the new one. A null path becomes the result -1 and takes
// the same route as any other failure, which gives it its diagnostic.
int LarkspurStreamingModel::open_decoder(const char* path, const char* function) {
  OrtSession* session = nullptr;
  void* map = nullptr;
  size_t map_len = 0;
  const int made = path == nullptr ? -1
                                   : ort_session_from_path(api, env, session_options, path,
                                                           &session, &map, &map_len);
  return adopt_decoder(made, session, map, map_len, function);
}

// Installs a freshly made decoder session; every failure is written once, under the name of
// the operation that asked for the decoder.
int LarkspurStreamingModel::adopt_decoder(int made, OrtSession* session, void* map,
                                          size_t map_len, const char* function) {
  // Session and mapping belong to this method from the moment it is called. The caller must not
  // release them, whatever is returned.
  if (!session_made(made, session, "decoder_kv_session", function)) {
    if (session != nullptr) api->ReleaseSession(session);
    ort_unmap_model(map, map_len);
    return -1;
  }
  // install_decoder has already released the session and mapping when it fails, so releasing them
  // again here would free them twice.
  if (install_decoder(session, map, map_len) != 0) {
    write_diagnostic(__FILE__, __LINE__, function, "Error: %d", -1);
    return -1;
  }
  return 0;
}

// Takes over a new decoder session once its outputs are known to hold what the model reads;
// the decoder in place is released only then, so a failed swap leaves it working.
int LarkspurStreamingModel::install_decoder(OrtSession* session, void* map, size_t map_len) {
  std::vector<std::string> names;
  size_t count = 0;
  bool ok = allocator != nullptr && LARKSPUR_ORT_OK(api, api->SessionGetOutputCount(session, &count));
  for (size_t i = 0; ok && i < count; ++i) {
    char* name = nullptr;
    // The runtime allocates the name with the allocator passed in, so it is copied into a string
    // and then freed through that same allocator.
    ok = LARKSPUR_ORT_OK(api, api->SessionGetOutputName(session, i, allocator.get(), &name));
    if (ok) {
      names.emplace_back(name);
      allocator->Free(allocator.get(), name);
    }
  }
  auto find = [&names](const std::string& wanted) {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == wanted) return static_cast<long>(i);
    }
    return -1L;
  };
  // A missing output gives -1. If the name query failed, the list may be incomplete, so the
  // positions are looked at only while ok still holds.
  const long logits = find("logits"), k_self = find("out_k_self"), v_self = find("out_v_self");
  if (ok && (logits < 0 || k_self < 0 || v_self < 0)) {
    LARKSPUR_LOG("Decoder model lacks one of the outputs logits, out_k_self, out_v_self");
    ok = false;
  }
  if (!ok) {
    api->ReleaseSession(session);
    ort_unmap_model(map, map_len);
    return -1;
  }
  std::vector<size_t> attention;
  // Collects the positions of cross_attentions.0, cross_attentions.1 and so on, up to the first
  // gap. With depth 4 and outputs for layers 0, 1 and 3, the loop stops at 2 and holds two
  // entries. Two is not four, so the list is emptied and the decoder still installs. A decoder
  // with none of these outputs passes without a message.
  for (int layer = 0; layer < config.depth; ++layer) {
    const long index = find("cross_attentions." + std::to_string(layer));
    if (index < 0) break;
    attention.push_back(static_cast<size_t>(index));
  }
  if (!attention.empty() && attention.size() != static_cast<size_t>(config.depth)) {
    // Rows of a partial set could not be told apart from rows of another run.
    LARKSPUR_LOG("Decoder returns cross-attention for %zu of %d layers; word timings are off",
                 attention.size(), config.depth);
    attention.clear();
  }

  // All checks are done, and no return with an error follows. The old session is released before
  // its mapping, as in the destructor.
  if (decoder_kv_session != nullptr) api->ReleaseSession(decoder_kv_session);
  ort_unmap_model(decoder_kv_map, decoder_kv_map_len);
  decoder_kv_session = session;
  decoder_kv_map = map;
  decoder_kv_map_len = map_len;
  decoder_output_names = std::move(names);
  decoder_output_ptrs.clear();
  // These pointers refer to the characters inside decoder_output_names, so they are taken after
  // the names reach their final place. Any later change to the names requires rebuilding them.
  for (const std::string& name : decoder_output_names) decoder_output_ptrs.push_back(name.c_str());
  logits_index = static_cast<size_t>(logits);
  k_self_index = static_cast<size_t>(k_self);
  v_self_index = static_cast<size_t>(v_self);
  attention_indexes = std::move(attention);
  return 0;
}

int LarkspurStreamingModel::collect_frontend_split_weights(OrtSession* weights_session) {
  // Starting from an empty list makes a repeated call replace the weights instead of adding
  // duplicates.
  frontend_split_weights.clear();
  size_t count = 0;
  if (allocator == nullptr || !LARKSPUR_ORT_OK(api, api->SessionGetOutputCount(weights_session, &count))) {
    return -1;
  }
  if (count == 0) {
    LARKSPUR_LOG("frontend weights model produced no outputs\n");
    return 1;
  }
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    if (!LARKSPUR_ORT_OK(api, api->SessionGetOutputName(weights_session, i, allocator.get(), &name))) {
      return -1;
    }
    names.emplace_back(name);
    allocator->Free(allocator.get(), name);
  }
  std::vector<const char*> name_ptrs;
  // The pointers are gathered in a second pass because a growing vector may move its strings,
  // which would leave earlier pointers dangling.
  for (const std::string& name : names) name_ptrs.push_back(name.c_str());
  // Null entries ask the runtime to allocate the outputs itself. The model is run with no inputs,
  // and each output is one weight under its own name.
  std::vector<OrtValue*> outputs(count, nullptr);
  if (!LARKSPUR_ORT_OK(api, ort_run(api, weights_session, nullptr, nullptr, 0, name_ptrs.data(),
                                    count, outputs.data(), "weights_session", log_ort_run))) {
    streaming::release_values(api, outputs.data(), count);
    return 1;
  }
  int result = 0;
  for (size_t i = 0; i < count && result == 0; ++i) {
    streaming::OutputView view;
    // A refused shape-info or data access ends the collection with 1, any other refusal -1.
    const int inspected = streaming::inspect_output(api, outputs[i], view, 1);
    if (inspected != 0) {
      result = inspected;
    } else if (view.type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) {
      LARKSPUR_LOG("frontend split weight %s is not float32\n", names[i].c_str());
      result = 1;
    } else {
      const float* data = view.floats();
      // The values are copied because the tensors they lie in are released right after the loop.
      frontend_split_weights.push_back({names[i], view.dims,
                                        std::vector<float>(data, data + view.count)});
    }
  }
  // Reached on success and on a refused weight alike, so the run's outputs are released in both
  // cases.
  streaming::release_values(api, outputs.data(), count);
  return result;
}

int LarkspurStreamingModel::load_frontend_split_weights_from_path(const char* path) {
  OrtSession* session = nullptr;
  void* map = nullptr;
  size_t map_len = 0;
  const int made = ort_session_from_path(api, env, session_options, path, &session, &map, &map_len);
  if (made != 0 || session == nullptr) {
    // A null session with a zero result is logged as -1, so the message never shows an error of 0.
    LARKSPUR_LOG("Error: %d", made != 0 ? made : -1);
    if (session != nullptr) api->ReleaseSession(session);
    ort_unmap_model(map, map_len);
    return -1;
  }
  // The weights session is needed only for this one run. Its outputs have been copied by the time
  // it is released, and the mapping follows once the session is gone. The result, 1 or -1 on
  // failure, is passed on as it is.
  const int result = collect_frontend_split_weights(session);
  api->ReleaseSession(session);
  ort_unmap_model(map, map_len);
  return result;
}

int LarkspurStreamingModel::load_frontend_split_weights_from_memory(const uint8_t* data, size_t size) {
  OrtSession* session = nullptr;
  const int made = ort_session_from_memory(api, env, session_options, data, size, &session);
  if (made != 0 || session == nullptr) {
    LARKSPUR_LOG("Error: %d", made != 0 ? made : -1);
    if (session != nullptr) api->ReleaseSession(session);
    return -1;
  }
  const int result = collect_frontend_split_weights(session);
  api->ReleaseSession(session);
  return result;
}

// The three counts describe the layout of alignment_weights, so they are reset together with it; a
// leftover count would describe rows that no longer exist.
void LarkspurStreamingModel::clear_alignment() {
  alignment_weights.clear();
  alignment_heads = 0;
  alignment_frames = 0;
  alignment_blocks = 0;
}

std::string LarkspurStreamingModel::tokens_to_text(const std::vector<int64_t>& tokens) const {
  // Before a completed load there is no tokenizer, and the caller gets an empty string rather than
  // an error.
  if (tokenizer == nullptr) return std::string();
  return tokenizer->tokens_to_text<int64_t>(tokens, true);
}

std::vector<int> LarkspurStreamingModel::text_to_tokens(const std::string& text) const {
  if (tokenizer == nullptr) return {};
  return tokenizer->text_to_tokens<int32_t>(text);
}

}  // namespace larkspur
