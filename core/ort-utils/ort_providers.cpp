/*
 * Turns a comma-separated provider list into canonical names and applies those names to ONNX
 * Runtime session options. Parsing trims, lower-cases and resolves aliases, so the append step can
 * compare names exactly. Appending works through the list in order and hands back a status at the
 * first failure. The configuring function wraps the append step and passes that status to
 * LARKSPUR_ORT_OK instead of its caller.
 */
#include "ort-utils/ort_providers.h"

#include <cpu_provider_factory.h>

#include <stdexcept>

#include "larkspur-utils/string_utils.h"
#include "ort-utils/ort_api.h"

namespace larkspur {
namespace {

constexpr const char* kSpace = " \t\n\v\f\r";

// The input must already be in lower case: "CPU" would match no alias and come back unchanged.
std::string canonical_provider(const std::string& lower) {
  if (lower == "cpu" || lower == "cpuexecutionprovider") return "cpu";
  if (lower == "coreml" || lower == "coremlexecutionprovider") return "coreml";
  if (lower == "nnapi" || lower == "nnapiprovider" || lower == "nnapiexecutionprovider") return "nnapi";
  return lower;
}

// Changes only the bytes A to Z, so the result does not depend on the locale and UTF-8 text passes
// through intact.
std::string ascii_lowercase(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::vector<std::string> ort_parse_provider_names(const std::string& text) {
  std::vector<std::string> names;
  // Blank text as a whole means no providers, while a blank piece between commas is an error: " "
  // gives an empty list, "cpu," throws.
  const std::string whole = trim(text, kSpace);
  if (whole.empty()) return names;
  for (const std::string& piece : split(whole, ",")) {
    const std::string name = trim(piece, kSpace);
    if (name.empty()) throw std::invalid_argument("ort_providers contains an empty provider name");
    names.push_back(canonical_provider(ascii_lowercase(name)));
  }
  return names;
}

OrtStatus* ort_append_execution_providers(const OrtApi* api, OrtSessionOptions* options,
                                          const std::vector<std::string>& names,
                                          const OrtExecutionProviderOptions* provider_options) {
  // Without a table no status can be created, so null, which also means success, is returned and
  // nothing is appended.
  if (api == nullptr || options == nullptr) return nullptr;
  for (const std::string& name : names) {
    if (name == "cpu") {
      if (OrtStatus* status = OrtSessionOptionsAppendExecutionProvider_CPU(options, 0)) return status;
    } else if (name == "coreml") {
      const char* keys[1] = {"ModelCacheDirectory"};
      const char* values[1] = {nullptr};
      // Stays 0 when no directory is given, which tells the runtime to ignore the null placeholder
      // in values.
      size_t pairs = 0;
      if (provider_options != nullptr && provider_options->coreml_cache_dir != nullptr &&
          provider_options->coreml_cache_dir[0] != '\0') {
        values[0] = provider_options->coreml_cache_dir;
        pairs = 1;
      }
      if (OrtStatus* status =
              api->SessionOptionsAppendExecutionProvider(options, "CoreMLExecutionProvider", keys, values, pairs)) {
        // The fixed message below replaces the runtime's status, which must be released here or it
        // would leak.
        api->ReleaseStatus(status);
        return api->CreateStatus(ORT_INVALID_ARGUMENT,
                                 "CoreML execution provider is not in this build; use 'cpu'. See "
                                 "docs/execution-providers.md.");
      }
    } else if (name == "nnapi") {
      return api->CreateStatus(ORT_INVALID_ARGUMENT, "NNAPI execution provider is not available on this platform");
    } else {
      // CreateStatus copies the message, so the temporary string may die with this statement.
      return api->CreateStatus(ORT_INVALID_ARGUMENT, ("Unknown ONNX Runtime execution provider: " + name).c_str());
    }
  }
  return nullptr;
}

void ort_configure_execution_providers(const OrtApi* api, OrtSessionOptions* options,
                                       const std::vector<std::string>& names, const std::string& cache_dir) {
  if (names.empty()) return;
  OrtExecutionProviderOptions provider_options;
  // Borrows the buffer of cache_dir, which outlives the append call below.
  provider_options.coreml_cache_dir = cache_dir.empty() ? nullptr : cache_dir.c_str();
  LARKSPUR_ORT_OK(api, ort_append_execution_providers(api, options, names, &provider_options));
}

}  // namespace larkspur
