/*
 * Owns one embedding model of the core through an integer handle, from fetching its files to
 * freeing it. Loading picks a folder, has the downloader ensure the files are there and constructs
 * the object from that folder; later calls pass the handle on to the API. Closing swaps the handle
 * for -1, so it can be repeated, and the destructor can follow it.
 */
#include "larkspur/voice/embedding_model.h"

#include "larkspur/voice/model_spec.h"

namespace larkspur::voice {

// Only 0 maps to an architecture; other raw values give none.
std::optional<EmbeddingModelArch> embeddingModelArchFromRaw(uint32_t raw) {
  if (raw != 0) return std::nullopt;
  return EmbeddingModelArch::gemma300m;
}

std::shared_ptr<EmbeddingModel> EmbeddingModel::load(const std::string& modelName, EmbeddingModelArch modelArch,
                                                     const std::string& variant,
                                                     const std::optional<std::filesystem::path>& cacheDirectory,
                                                     const AssetDownloader& downloader,
                                                     const DownloadProgressHandler& onProgress, std::stop_token stop) {
  const ModelSpec modelSpec = ModelSpec::embedding(modelName, variant);
  std::filesystem::path folder;
  if (cacheDirectory) {
    std::filesystem::create_directories(*cacheDirectory);
    folder = *cacheDirectory;
  } else {
    folder = ModelCache::directory(modelSpec);
  }
  downloader.ensureModelPresent(folder, modelSpec, onProgress, stop);
  return std::make_shared<EmbeddingModel>(folder.string(), modelArch, variant, downloader.api());
}

EmbeddingModel::EmbeddingModel(const std::string& modelPath, EmbeddingModelArch modelArch, const std::string& variant,
                               std::shared_ptr<const LarkspurAPI> api)
    : api_(std::move(api)) {
  // Throws on a negative result, so a constructed object starts with a handle of 0 or more.
  handle_ = api_->createEmbeddingModel(modelPath, rawValue(modelArch), variant);
}

EmbeddingModel::~EmbeddingModel() { close(); }

void EmbeddingModel::close() {
  // The exchange gives the handle to just one of several concurrent callers, so it is freed once.
  const int32_t handle = handle_.exchange(-1);
  if (handle < 0) return;
  try {
    api_->freeEmbeddingModel(handle);
  } catch (...) {
    // A core without the entry point has nothing to free.
  }
}

std::vector<float> EmbeddingModel::calculateEmbedding(const std::string& text) const {
  return api_->calculateEmbedding(handle_.load(), text);
}

float EmbeddingModel::distance(const std::vector<float>& a, const std::vector<float>& b) const {
  return api_->embeddingDistance(handle_.load(), a, b);
}

}  // namespace larkspur::voice
