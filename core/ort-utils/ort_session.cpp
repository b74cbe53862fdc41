/*
 * Creates ONNX Runtime environments and sessions, and applies threading and ORT-format settings to
 * session options. A model path is opened and checked first; an ORT file is then mapped and its
 * session built from the mapping, while another file is left to the runtime to open by path.
 * Options must be configured before a session is created from them. A mapping handed back has to
 * stay in place until its session is released, and is then given to ort_unmap_model.
 */
#include "ort-utils/ort_session.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <string>

#include "larkspur-utils/diagnostics.h"
#include "larkspur-utils/file_information.h"
#include "ort-utils/ort_api.h"

namespace larkspur {

OrtStatus* ort_create_env(const OrtApi* api, OrtLoggingLevel level, const char* log_id, OrtEnv** env) {
  return api->CreateEnv(level, log_id, env);
}

int32_t ort_session_from_path(const OrtApi* api, OrtEnv* env, OrtSessionOptions* options, const char* model_path,
                              OrtSession** session, void** mapped_data, size_t* mapped_size) {
  const char* file = source_base_name(__FILE__);
  // Nothing is mapped until a mapping is handed back, so the caller may always unmap.
  *mapped_data = nullptr;
  *mapped_size = 0;
  if (model_path == nullptr) {
    std::fprintf(stderr, "Model directory '' does not exist at %s:%d\n", file, __LINE__);
    return -1;
  }
  // Model files are regular files of bounded size, opened without waiting (a FIFO or a
  // device is refused at once).
  uint64_t size = 0;
  std::string problem;
  // The open step reports its reason as text, which is why the branches below compare it with
  // strerror(ENOENT).
  const int fd = open_model_file(model_path, kMaxModelFileBytes, &size, &problem);
  if (fd < 0) {
    // A missing file gets one of two messages depending on its kind; other problems, such as a
    // FIFO, get the third with the reason included.
    if (problem == std::strerror(ENOENT) && !is_ort_file(model_path)) {
      std::fprintf(stderr, "Model directory '%s' does not exist at %s:%d\n", model_path, file, __LINE__);
    } else if (problem == std::strerror(ENOENT)) {
      std::fprintf(stderr, "Failed to open memory map file %s at %s:%d\n", model_path, file, __LINE__);
    } else {
      std::fprintf(stderr, "Model file %s is unusable (%s) at %s:%d\n", model_path, problem.c_str(), file, __LINE__);
    }
    return -1;
  }
  if (is_ort_file(model_path)) {
    const size_t length = static_cast<size_t>(size);
    // An empty file cannot be mapped; mmap refuses a length of 0.
    void* mapping = length == 0 ? MAP_FAILED : ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    // A mapping outlives its descriptor, so the descriptor is already closed here whether or not
    // mapping worked.
    if (mapping == MAP_FAILED) {
      std::fprintf(stderr, "Failed to memory map file %s at %s:%d\n", model_path, file, __LINE__);
      return -1;
    }
    *mapped_data = mapping;
    *mapped_size = length;
    // The mapping was handed back before this call, so after a failure here the caller still holds
    // it and must unmap it.
    if (!LARKSPUR_ORT_OK(api, api->CreateSessionFromArray(env, mapping, length, options, session))) return -1;
    return 0;
  }
  ::close(fd);
  // The runtime opens the file again by its path; the descriptor above served only for the checks.
  if (!LARKSPUR_ORT_OK(api, api->CreateSession(env, model_path, options, session))) return -1;
  *mapped_data = nullptr;
  *mapped_size = 0;
  return 0;
}

int32_t ort_session_from_memory(const OrtApi* api, OrtEnv* env, OrtSessionOptions* options, const void* data,
                                size_t size, OrtSession** session) {
  if (api == nullptr) {
    LARKSPUR_LOG("Error: ort_api is nullptr");
    return -1;
  }
  if (data == nullptr) {
    LARKSPUR_LOG("Error: data is nullptr");
    return -1;
  }
  if (!LARKSPUR_ORT_OK(api, api->CreateSessionFromArray(env, data, size, options, session))) return -1;
  return 0;
}

void ort_unmap_model(void* mapped_data, size_t mapped_size) {
  if (mapped_data != nullptr && mapped_size != 0) ::munmap(mapped_data, mapped_size);
}

void ort_maybe_force_single_thread(const OrtApi* api, OrtSessionOptions* options) {
  const char* value = std::getenv("LARKSPUR_ORT_SINGLE_THREAD");
  // Only the exact text "0" counts as off, so "00" still forces a single thread.
  if (value == nullptr || value[0] == '\0' || std::strcmp(value, "0") == 0) return;
  // The results are not acted on: a refused setting does not stop the ones after it.
  LARKSPUR_ORT_OK(api, api->SetIntraOpNumThreads(options, 1));
  LARKSPUR_ORT_OK(api, api->SetInterOpNumThreads(options, 1));
  LARKSPUR_ORT_OK(api, api->SetSessionExecutionMode(options, ORT_SEQUENTIAL));
}

void ort_configure_ort_file_session(const OrtApi* api, OrtSessionOptions* options) {
  LARKSPUR_ORT_OK(api, api->SetSessionGraphOptimizationLevel(options, ORT_ENABLE_EXTENDED));
  LARKSPUR_ORT_OK(api, api->AddSessionConfigEntry(options, "session.load_model_format", "ORT"));
  // The session reads the caller's buffer instead of a copy, so a mapping or memory block must
  // outlive it.
  LARKSPUR_ORT_OK(api, api->AddSessionConfigEntry(options, "session.use_ort_model_bytes_directly", "1"));
  // Takes the allocators registered with the environment rather than creating some for this
  // session.
  LARKSPUR_ORT_OK(api, api->AddSessionConfigEntry(options, "session.use_env_allocators", "1"));
  // Prepacking would hold rearranged copies of weights in memory beside the model bytes.
  LARKSPUR_ORT_OK(api, api->AddSessionConfigEntry(options, "session.disable_prepacking", "1"));
  LARKSPUR_ORT_OK(api, api->DisableCpuMemArena(options));
}

}  // namespace larkspur
