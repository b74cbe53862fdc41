/*
 * Builds ONNX Runtime sessions from model files or buffers and keeps them in numbered slots, on
 * which the speech and spelling models are thin layers. One environment and one set of session
 * options, created with the slot set, serve each later load. If that setup fails nothing is
 * thrown; the loads return -1 instead. Decoding entry points clear their outputs and report
 * failure, and spelling fusion hands the text back unchanged.
 */
#include "transcriber/batch_model.h"

#include <stdexcept>
#include <vector>

#include "larkspur-utils/diagnostics.h"
#include "larkspur-utils/file_information.h"
#include "ort-utils/ort_providers.h"
#include "ort-utils/ort_session.h"

namespace larkspur {

OrtSessionSet::OrtSessionSet(bool log_run, const std::vector<std::string>& providers,
                             const std::string& coreml_cache_dir)
    : log_ort_run(log_run) {
  // GetApi returns null when the linked runtime does not offer this API version; `env` and
  // `session_options` then stay null, which the load methods test for.
  api = OrtGetApiBase()->GetApi(23);
  if (api == nullptr) return;
  // Logs a failed status and frees it, since the caller owns any status the C API returns.
  // Construction goes on.
  auto check = [this](OrtStatus* status) {
    if (status == nullptr) return;
    LARKSPUR_LOG("ORT Error: %s", api->GetErrorMessage(status));
    api->ReleaseStatus(status);
  };
  check(ort_create_env(api, ORT_LOGGING_LEVEL_WARNING, "Larkspur", &env));
  check(api->CreateSessionOptions(&session_options));
  if (session_options) {
    // A session takes its settings from the options when it is created, so all configuration has
    // to happen before the first load.
    ort_maybe_force_single_thread(api, session_options);
    ort_configure_ort_file_session(api, session_options);
    ort_configure_execution_providers(api, session_options, providers, coreml_cache_dir);
  }
}

OrtSessionSet::~OrtSessionSet() {
  // Sessions go before the options and the environment, which must outlive them. With a null `api`
  // the loads never add a slot, so this loop has nothing to release.
  for (Slot& slot : slots_) release(slot);
  if (api == nullptr) return;
  if (session_options) api->ReleaseSessionOptions(session_options);
  if (env) api->ReleaseEnv(env);
}

void OrtSessionSet::release(Slot& slot) {
  if (slot.session) api->ReleaseSession(slot.session);
  // Unmapped only after the session is gone, because a session may still read from the mapped
  // bytes.
  ort_unmap_model(slot.map, slot.map_len);
  slot = Slot{};
}

// Builds the new session in a local slot first, so a failed load leaves the previous session in
// place and usable.
int OrtSessionSet::load_path(size_t index, const char* path) {
  if (api == nullptr || env == nullptr || session_options == nullptr) return -1;
  // Slots may be filled in any order: loading index 2 into an empty set makes three slots, with 0
  // and 1 holding null sessions.
  if (slots_.size() <= index) slots_.resize(index + 1);
  Slot fresh;
  const int result = ort_session_from_path(api, env, session_options, path, &fresh.session,
                                           &fresh.map, &fresh.map_len);
  if (result != 0 || fresh.session == nullptr) {
    release(fresh);
    return -1;
  }
  release(slots_[index]);
  // A plain copy hands over ownership: Slot has no destructor, so `fresh` frees nothing when it
  // goes out of scope.
  slots_[index] = fresh;
  return 0;
}

// Same replace-on-success order as `load_path`, but no mapping is recorded, so `map` stays null.
int OrtSessionSet::load_memory(size_t index, const uint8_t* data, size_t size) {
  if (api == nullptr || env == nullptr || session_options == nullptr) return -1;
  if (slots_.size() <= index) slots_.resize(index + 1);
  Slot fresh;
  if (ort_session_from_memory(api, env, session_options, data, size, &fresh.session) != 0 ||
      fresh.session == nullptr) {
    release(fresh);
    return -1;
  }
  release(slots_[index]);
  slots_[index] = fresh;
  return 0;
}

// The null check matters because a slot can exist without a session, after a failed load or when a
// higher index was loaded first.
bool OrtSessionSet::has(size_t index) const {
  return index < slots_.size() && slots_[index].session != nullptr;
}

LarkspurModel::LarkspurModel(bool log_ort_run, float max_tokens_per_second,
                             const std::vector<std::string>& providers,
                             const std::string& coreml_cache_dir)
    : sessions_(log_ort_run, providers, coreml_cache_dir),
      max_tokens_per_second_(max_tokens_per_second) {}

int LarkspurModel::load(const char* encoder_path, const char* decoder_path,
                        const char* tokenizer_path, uint32_t) {
  try {
    const std::vector<uint8_t> bytes =
        read_model_file(tokenizer_path ? tokenizer_path : "", kMaxTokenizerFileBytes, "cannot read");
    tokenizer_bytes_.assign(bytes.begin(), bytes.end());
  } catch (const std::runtime_error& e) {
    LARKSPUR_LOG("Error: %s", e.what());
    return -1;
  }
  // The first failure ends the load, so the decoder is not tried after a refused encoder.
  if (sessions_.load_path(kEncoder, encoder_path) != 0) return -1;
  if (sessions_.load_path(kDecoder, decoder_path) != 0) return -1;
  return 0;
}

int LarkspurModel::load_from_memory(const uint8_t* encoder, size_t encoder_size,
                                    const uint8_t* decoder, size_t decoder_size,
                                    const uint8_t* tokenizer, size_t tokenizer_size, uint32_t) {
  if (tokenizer == nullptr || tokenizer_size == 0) {
    LARKSPUR_LOG("Error: %s", "the tokenizer buffer is empty");
    return -1;
  }
  // Copies the bytes, so the tokenizer does not depend on the caller's buffer after the call.
  tokenizer_bytes_.assign(tokenizer, tokenizer + tokenizer_size);
  if (sessions_.load_memory(kEncoder, encoder, encoder_size) != 0) return -1;
  if (sessions_.load_memory(kDecoder, decoder, decoder_size) != 0) return -1;
  return 0;
}

// Swaps the decoder alone; encoder, tokenizer and alignment sessions are untouched.
int LarkspurModel::replace_decoder_from_path(const char* path) {
  return sessions_.load_path(kDecoder, path);
}

int LarkspurModel::replace_decoder_from_memory(const uint8_t* data, size_t size) {
  return sessions_.load_memory(kDecoder, data, size);
}

int LarkspurModel::load_alignment_model(const char* path) {
  return sessions_.load_path(kAlignment, path);
}

int LarkspurModel::load_alignment_model_from_memory(const uint8_t* data, size_t size) {
  return sessions_.load_memory(kAlignment, data, size);
}

int LarkspurModel::transcribe(const float*, size_t, const char** text) {
  // Nulls the output first so that a caller ignoring the result does not read a stale pointer.
  if (text) *text = nullptr;
  LARKSPUR_LOG("Error: %s", "decoding with the tiny and base architectures is not available in this library");
  return -1;
}

int LarkspurModel::compute_word_timestamps(float, std::vector<TranscriberWord>& words) {
  words.clear();
  return -1;
}

SpellingModel::SpellingModel(bool log_ort_run, const std::vector<std::string>& providers,
                             const std::string& coreml_cache_dir)
    : sessions_(log_ort_run, providers, coreml_cache_dir) {}

// The spelling model has a single session, kept in slot 0.
int SpellingModel::load(const std::string& path) { return sessions_.load_path(0, path.c_str()); }

int SpellingModel::load_from_memory(const uint8_t* data, size_t size) {
  return sessions_.load_memory(0, data, size);
}

int SpellingModel::predict(const float*, size_t, int, std::string* prediction) {
  if (prediction) prediction->clear();
  return -1;
}

SpellingMatch SpellingMatcher::classify(const std::string&) const { return {}; }

SpellingFusion fuse_default(const std::string& text, const SpellingMatch&,
                            const std::optional<std::string>&, const SpellingMatcher&) {
  return {false, text};
}

}  // namespace larkspur
