// Creating ONNX Runtime environments and sessions for the core's models.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstddef>
#include <cstdint>

namespace larkspur {

// CreateEnv, its status handed back unchanged.
OrtStatus* ort_create_env(const OrtApi* api, OrtLoggingLevel level, const char* log_id, OrtEnv** env);

// A path containing ".ort" is memory-mapped (read-only, private) and the session is made
// from the mapping, whose address and length are handed back: the caller unmaps it with
// ort_unmap_model after releasing the session (also when this returns -1). Any other path
// goes to CreateSession and hands back null and 0. Returns 0, or -1 after a diagnostic.
int32_t ort_session_from_path(const OrtApi* api, OrtEnv* env, OrtSessionOptions* options, const char* model_path,
                              OrtSession** session, void** mapped_data, size_t* mapped_size);

// A session over `size` bytes at `data`, which the caller keeps alive as long as the
// session when the ORT-file settings are applied. Returns 0, or -1 after a diagnostic.
int32_t ort_session_from_memory(const OrtApi* api, OrtEnv* env, OrtSessionOptions* options, const void* data,
                                size_t size, OrtSession** session);

// Releases a mapping handed back by ort_session_from_path; null does nothing.
void ort_unmap_model(void* mapped_data, size_t mapped_size);

// One intra-op and one inter-op thread, sequential, when LARKSPUR_ORT_SINGLE_THREAD is set
// to anything but "" or "0". Read at every call.
void ort_maybe_force_single_thread(const OrtApi* api, OrtSessionOptions* options);

// Settings for ORT-format model files: extended optimisation, ORT load format, model bytes
// used in place, environment allocators, no prepacking, no CPU memory arena.
void ort_configure_ort_file_session(const OrtApi* api, OrtSessionOptions* options);

}  // namespace larkspur
