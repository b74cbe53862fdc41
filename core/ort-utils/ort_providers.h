// Execution providers named by the "ort_providers" option.
#pragma once

#include <onnxruntime_c_api.h>

#include <string>
#include <vector>

namespace larkspur {

struct OrtExecutionProviderOptions {
  const char* coreml_cache_dir = nullptr;  // null or empty: no cache directory
};

// Splits a comma-separated list into canonical lower-case names ("cpu", "coreml", "nnapi",
// or any other word as written). Throws std::invalid_argument for an empty name.
std::vector<std::string> ort_parse_provider_names(const std::string& text);

// Appends the providers in order; returns the first failure (owned by the caller) or null.
OrtStatus* ort_append_execution_providers(const OrtApi* api, OrtSessionOptions* options,
                                          const std::vector<std::string>& names,
                                          const OrtExecutionProviderOptions* provider_options);

// As above, but logs a failure instead of returning it; an empty list keeps the default CPU.
void ort_configure_execution_providers(const OrtApi* api, OrtSessionOptions* options,
                                       const std::vector<std::string>& names, const std::string& cache_dir);

}  // namespace larkspur
