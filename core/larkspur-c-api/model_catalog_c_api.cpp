// The catalogue's entry points: dependency manifests as JSON text for the caller.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "larkspur-c-api/c_boundary.h"
#include "larkspur-c-api/larkspur-c-api.h"
#include "larkspur-c-api/model_catalog.h"
#include "larkspur-utils/diagnostics.h"
#include "larkspur-utils/string_utils.h"
#include "larkspur-utils/value_parsers.h"

namespace {

// Only spaces and tabs count as blank here; a newline is kept and makes a value non-empty.
const char* const kBlanks = " \t";

// Hands `text` to the caller in memory from the C allocator.
int32_t hand_out(const std::string& text, char** out) {
  *out = larkspur::c_copy(text);
  // The copy now belongs to the caller, who releases it with larkspur_free_buffer, as the tests
  // do.
  return LARKSPUR_SUCCESS;
}

// Folds case and dashes so that "Word-Timestamps" matches "word_timestamps". The name must not be
// null, which options_usable has checked before the entry points call this.
std::string option_name(const char* name) {
  std::string lowered = larkspur::to_lowercase(name);
  for (char& c : lowered) {
    if (c == '-') c = '_';
  }
  return lowered;
}

// A whole base-10 number, optionally signed, that fits 32 bits.
std::optional<int32_t> whole_number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  // A lone sign has no digits and is refused.
  if (i == text.size()) return std::nullopt;
  for (size_t k = i; k < text.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(text[k]))) return std::nullopt;
  }
  // The digit limit keeps strtoll far from overflow, so its result needs no errno check. Leading
  // zeros count too: "00000000001" has eleven digits and is refused.
  if (text.size() - i > 10) return std::nullopt;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  // Ten digits can still exceed 32 bits: "9999999999" passes the length test and stops here, while
  // "-2147483648" is accepted.
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

// A null array is fine as long as the count is 0; otherwise each entry needs both a name and a
// value, because the option loops read them without further checks.
bool options_usable(const larkspur_option_t* options, uint64_t count) {
  if (count != 0 && options == nullptr) return false;
  for (uint64_t i = 0; i < count; ++i) {
    if (options[i].name == nullptr || options[i].value == nullptr) return false;
  }
  return true;
}

}  // namespace

extern "C" {

int32_t larkspur_get_stt_dependencies(const char* language, const larkspur_option_t* options,
                                      uint64_t options_count, char** out_json) LARKSPUR_NOEXCEPT {
  return larkspur::c_boundary("larkspur_get_stt_dependencies failed", [&]() -> int32_t {
    if (out_json == nullptr || !options_usable(options, options_count)) {
      LARKSPUR_LOG("larkspur_get_stt_dependencies: %s", "missing argument");
      return LARKSPUR_ERROR_INVALID_ARGUMENT;
    }
    // The trimmed copy serves only the emptiness test; the lookup below receives the language as
    // the caller wrote it.
    const std::string trimmed = language ? larkspur::trim(language, kBlanks) : std::string();
    if (trimmed.empty()) {
      LARKSPUR_LOG("larkspur_get_stt_dependencies: language must not be empty");
      return LARKSPUR_ERROR_INVALID_ARGUMENT;
    }
    // Stays empty when no model_arch is given, which leaves the choice of architecture to the
    // catalogue.
    std::optional<int32_t> arch;
    bool spelling = false;
    bool word_timestamps = false;
    // Options apply in array order, so a later one overrides an earlier one, and names not listed
    // here are ignored.
    for (uint64_t i = 0; i < options_count; ++i) {
      const std::string name = option_name(options[i].name);
      const std::string value = options[i].value;
      if (name == "model_arch") {
        // An empty or malformed value is an error rather than a request for the default: " 1\t"
        // gives 1, but "" and "2x" are refused.
        arch = whole_number(larkspur::trim(value, kBlanks));
        if (!arch) {
          LARKSPUR_LOG("larkspur_get_stt_dependencies: invalid model_arch \"%s\"", value.c_str());
          return LARKSPUR_ERROR_INVALID_ARGUMENT;
        }
      } else if (name == "include_spelling" || name == "spelling") {
        spelling = larkspur::bool_from_string(value);
      } else if (name == "spelling_model_path") {
        // Only the presence of a path matters; it is not opened here. A blank path leaves the flag
        // as it was.
        if (!larkspur::trim(value, kBlanks).empty()) spelling = true;
      } else if (name == "word_timestamps") {
        word_timestamps = larkspur::bool_from_string(value);
      }
    }
    const auto groups = larkspur::stt_model_dependencies(language, arch, spelling, word_timestamps);
    // The message function explains whether the language is unknown or merely lacks the requested
    // architecture.
    if (!groups || groups->empty()) {
      LARKSPUR_LOG("larkspur_get_stt_dependencies: %s",
                   larkspur::stt_missing_dependencies_message(language, arch).c_str());
      return LARKSPUR_ERROR_INVALID_ARGUMENT;
    }
    return hand_out(larkspur::dependencies_to_json(*groups), out_json);
  });
}

int32_t larkspur_get_embedding_dependencies(const char* model_name,
                                            const larkspur_option_t* options,
                                            uint64_t options_count, char** out_json) LARKSPUR_NOEXCEPT {
  return larkspur::c_boundary("larkspur_get_embedding_dependencies failed", [&]() -> int32_t {
    if (out_json == nullptr || !options_usable(options, options_count)) {
      LARKSPUR_LOG("larkspur_get_embedding_dependencies: %s", "missing argument");
      return LARKSPUR_ERROR_INVALID_ARGUMENT;
    }
    std::string name = model_name ? larkspur::trim(model_name, kBlanks) : std::string();
    // A null or blank name selects the default model.
    if (name.empty()) name = "embeddinggemma-300m";
    std::string variant;
    for (uint64_t i = 0; i < options_count; ++i) {
      const std::string key = option_name(options[i].name);
      // Both keys set the same value and the last one wins; the value is passed on without
      // trimming.
      if (key == "variant" || key == "model_variant") variant = options[i].value;
    }
    // Asked before the lookup so that a withdrawn variant such as "fp16" gets its own explanation,
    // while an unknown one such as "q5" falls through to the general message below.
    const std::string refused = larkspur::embedding_variant_unsupported_message(variant);
    if (!refused.empty()) {
      LARKSPUR_LOG("%s", refused.c_str());
      return LARKSPUR_ERROR_INVALID_ARGUMENT;
    }
    const auto groups = larkspur::embedding_model_dependencies(name, variant);
    if (!groups) {
      LARKSPUR_LOG("larkspur_get_embedding_dependencies: unknown model \"%s\" or variant \"%s\"",
                   name.c_str(), variant.c_str());
      return LARKSPUR_ERROR_INVALID_ARGUMENT;
    }
    return hand_out(larkspur::dependencies_to_json(*groups), out_json);
  });
}

int32_t larkspur_get_diarization_dependencies(char** out_json) LARKSPUR_NOEXCEPT {
  return larkspur::c_boundary("larkspur_get_diarization_dependencies failed", [&]() -> int32_t {
    // This is the one check needed, since the diarization set takes no language, model name or
    // options.
    if (out_json == nullptr) return LARKSPUR_ERROR_INVALID_ARGUMENT;
    return hand_out(larkspur::dependencies_to_json(larkspur::diarization_model_dependencies()), out_json);
  });
}

}  // extern "C"
