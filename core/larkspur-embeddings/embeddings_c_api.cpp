// The flat entry points of sentence embeddings: handles, result codes and log lines over
// SentenceEmbeddingModel.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "larkspur-c-api/c_boundary.h"
#include "larkspur-c-api/larkspur-c-api.h"
#include "larkspur-c-api/model_catalog.h"
#include "larkspur-embeddings/embedding_registry.h"
#include "larkspur-utils/diagnostics.h"

using larkspur::SentenceEmbeddingModel;
using larkspur::c_boundary;

namespace {

// The model of architecture 0 in the catalogue.
const char* const kModelName = "embeddinggemma-300m";

// The returned shared pointer keeps the model alive for the caller's whole call, even if its
// handle is removed meanwhile. A failed lookup is logged here, so callers only have to return the
// invalid-handle code.
std::shared_ptr<SentenceEmbeddingModel> lookup(int32_t handle) {
  std::shared_ptr<SentenceEmbeddingModel> model = larkspur::embedding_registry().find(handle);
  if (!model) LARKSPUR_LOG("Larkspur embedding model handle is invalid: handle %d", handle);
  return model;
}

// The model file of a variant, or empty after a line saying why it is refused.
std::string model_file_of(const std::string& variant) {
  // A withdrawn variant is reported in its own words before the catalogue is asked, since the
  // general message below would hide the reason.
  const std::string refused = larkspur::embedding_variant_unsupported_message(variant);
  if (!refused.empty()) {
    LARKSPUR_LOG("%s", refused.c_str());
    return "";
  }
  const auto groups = larkspur::embedding_model_dependencies(kModelName, variant);
  if (!groups || groups->empty() || groups->front().files.empty()) {
    LARKSPUR_LOG("Unsupported embedding model variant \"%s\". Use \"q4\" (the default) or \"q8\".", variant.c_str());
    return "";
  }
  // Depends on the catalogue listing the model file before the tokenizer: for "q4" the files are
  // "model_q4.ort" and "tokenizer.bin", and the first is returned.
  return groups->front().files.front().name;
}

}  // namespace

extern "C" {

// On success the return value is the new handle itself; failures are negative codes, so callers
// test for a value below 0.
int32_t larkspur_create_embedding_model(const char* model_path, uint32_t model_arch,
                                        const char* model_variant) LARKSPUR_NOEXCEPT {
  const char* failure = "Failed to create embedding model";
  return c_boundary(failure, [&]() -> int32_t {
    if (larkspur::api_call_logging()) {
      LARKSPUR_LOG("larkspur_create_embedding_model(model_path=%s, model_arch=%u, model_variant=%s)",
                   model_path ? model_path : "(null)", model_arch, model_variant ? model_variant : "(null)");
    }
    if (model_path == nullptr) {
      LARKSPUR_LOG("Invalid model_path: nullptr");
      return LARKSPUR_ERROR_INVALID_ARGUMENT;
    }
    if (model_arch != 0) {
      LARKSPUR_LOG("Unsupported embedding model architecture %u", model_arch);
      return LARKSPUR_ERROR_INVALID_ARGUMENT;
    }
    // A null variant means "q4". An empty file name means the reason has already been logged.
    const std::string file = model_file_of(model_variant ? model_variant : "q4");
    if (file.empty()) return LARKSPUR_ERROR_INVALID_ARGUMENT;
    std::shared_ptr<SentenceEmbeddingModel> model;
    try {
      // Loading happens before registration, so a model that fails to load does not get a handle.
      model = std::make_shared<SentenceEmbeddingModel>(model_path, file);
    } catch (const std::bad_alloc&) {
      // Running out of memory is left to the boundary wrapper. This handler must precede the
      // general one, because bad_alloc is itself a std::exception.
      throw;
    } catch (const std::exception& e) {
      LARKSPUR_LOG("Failed to create embedding model: %s", e.what());
      return LARKSPUR_ERROR_UNKNOWN;
    }
    return larkspur::embedding_registry().add(std::move(model));
  });
}

void larkspur_free_embedding_model(int32_t handle) LARKSPUR_NOEXCEPT {
  larkspur::c_boundary_void("Failed to free embedding model", [&] {
    if (larkspur::api_call_logging()) LARKSPUR_LOG("larkspur_free_embedding_model(handle=%d)", handle);
    // Drops the registry's entry; a call that already holds the model through lookup can still
    // finish with it.
    larkspur::embedding_registry().remove(handle);
  });
}

int32_t larkspur_calculate_embedding(int32_t handle, const char* sentence, float** out_embedding,
                                     uint64_t* out_embedding_size, const char* model_name) LARKSPUR_NOEXCEPT {
  const char* failure = "Failed to calculate embedding";
  return c_boundary(failure, [&]() -> int32_t {
    if (larkspur::api_call_logging()) {
      // Logs the sentence's length rather than its text.
      LARKSPUR_LOG("larkspur_calculate_embedding(handle=%d, sentence=%zu bytes, model_name=%s)", handle,
                   sentence ? std::strlen(sentence) : size_t{0}, model_name ? model_name : "(null)");
    }
    // The outputs are cleared before any check, so a failed call leaves null and 0 instead of
    // stale values, provided the pointers themselves are usable.
    if (out_embedding != nullptr) *out_embedding = nullptr;
    if (out_embedding_size != nullptr) *out_embedding_size = 0;
    if (sentence == nullptr || out_embedding == nullptr || out_embedding_size == nullptr) {
      LARKSPUR_LOG("%s: %s", failure, "a sentence or an output pointer is null");
      return LARKSPUR_ERROR_INVALID_ARGUMENT;
    }
    std::shared_ptr<SentenceEmbeddingModel> model = lookup(handle);
    if (!model) return LARKSPUR_ERROR_INVALID_HANDLE;
    std::vector<float> vector;
    try {
      // A sentence the model rejects is the caller's error and gets the invalid-argument code;
      // other failures of the run are reported as unknown. The specific handlers have to come
      // before std::exception, which would otherwise catch them all.
      vector = model->embed(sentence);
    } catch (const std::invalid_argument& e) {
      LARKSPUR_LOG("%s: %s", failure, e.what());
      return LARKSPUR_ERROR_INVALID_ARGUMENT;
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      LARKSPUR_LOG("%s: %s", failure, e.what());
      return LARKSPUR_ERROR_UNKNOWN;
    }
    *out_embedding = larkspur::c_copy(vector);
    *out_embedding_size = vector.size();
    // The caller now owns the copied values and releases them with larkspur_free_embedding.
    return LARKSPUR_SUCCESS;
  });
}

// Matches the C allocator used for the copy; freeing null does nothing.
void larkspur_free_embedding(float* embedding) LARKSPUR_NOEXCEPT { std::free(embedding); }

int32_t larkspur_calculate_embedding_distance(int32_t handle, const float* embedding_a, const float* embedding_b,
                                              uint64_t embedding_size, float* out_similarity) LARKSPUR_NOEXCEPT {
  const char* failure = "Failed to calculate embedding distance";
  return c_boundary(failure, [&]() -> int32_t {
    if (larkspur::api_call_logging()) {
      LARKSPUR_LOG("larkspur_calculate_embedding_distance(handle=%d, embedding_size=%llu)", handle,
                   static_cast<unsigned long long>(embedding_size));
    }
    // Both vectors share the one size, so the caller must supply at least that many floats in
    // each; only null pointers and a zero size can be detected here.
    if (embedding_a == nullptr || embedding_b == nullptr || out_similarity == nullptr || embedding_size == 0) {
      LARKSPUR_LOG("%s: %s", failure, "a vector or the output pointer is null, or the size is 0");
      return LARKSPUR_ERROR_INVALID_ARGUMENT;
    }
    // A valid handle is required even though both vectors come from the caller, because the
    // comparison is a method of the model.
    std::shared_ptr<SentenceEmbeddingModel> model = lookup(handle);
    if (!model) return LARKSPUR_ERROR_INVALID_HANDLE;
    const float similarity = model->similarity(embedding_a, embedding_b, embedding_size);
    // NaN is turned into an error before the output is written, so on this and the earlier
    // failures *out_similarity keeps its previous value.
    if (std::isnan(similarity)) {
      LARKSPUR_LOG("%s: %s", failure, "a vector holds values that are not finite");
      return LARKSPUR_ERROR_INVALID_ARGUMENT;
    }
    *out_similarity = similarity;
    return LARKSPUR_SUCCESS;
  });
}

}  // extern "C"
