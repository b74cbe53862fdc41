// A sentence-embedding model of the core: a text's vector and the similarity of two vectors.
//
// The core serialises the work on one model; close() must not run while another thread uses
// the same model, and a model used after close() fails with LarkspurError::invalidHandle.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "larkspur/voice/asset_downloader.h"
#include "larkspur/voice/larkspur_api.h"

namespace larkspur::voice {

enum class EmbeddingModelArch : uint32_t { gemma300m = 0 };
// gemma300m for 0, none for any other value.
std::optional<EmbeddingModelArch> embeddingModelArchFromRaw(uint32_t raw);
inline uint32_t rawValue(EmbeddingModelArch arch) { return static_cast<uint32_t>(arch); }

class EmbeddingModel {
 public:
  // Makes the model's files present and opens it: in `cacheDirectory` itself when given
  // (created with its parents), else in the model's folder under the default model cache.
  // Blocks while downloading: run it off the main thread. Throws the file system's error,
  // the downloader's errors and LarkspurError::custom("Failed to create embedding model: ...").
  static std::shared_ptr<EmbeddingModel> load(const std::string& modelName, EmbeddingModelArch modelArch,
                                              const std::string& variant,
                                              const std::optional<std::filesystem::path>& cacheDirectory,
                                              const AssetDownloader& downloader,
                                              const DownloadProgressHandler& onProgress = nullptr,
                                              std::stop_token stop = {});

  // Opens the model in `modelPath` without downloading anything.
  EmbeddingModel(const std::string& modelPath, EmbeddingModelArch modelArch, const std::string& variant,
                 std::shared_ptr<const LarkspurAPI> api = LarkspurAPI::shared());
  ~EmbeddingModel();  // close()
  EmbeddingModel(const EmbeddingModel&) = delete;
  EmbeddingModel& operator=(const EmbeddingModel&) = delete;

  // Frees the core model once; later calls do nothing.
  void close();
  int32_t handle() const { return handle_.load(); }  // -1 once closed
  const std::shared_ptr<const LarkspurAPI>& api() const { return api_; }

  // Throws LarkspurError for a negative core result.
  std::vector<float> calculateEmbedding(const std::string& text) const;
  // Cosine similarity. Throws LarkspurError::custom("Embedding sizes differ: <n> vs <m>", -3)
  // for vectors of different or zero length, and LarkspurError for a negative core result.
  float distance(const std::vector<float>& a, const std::vector<float>& b) const;

 private:
  std::shared_ptr<const LarkspurAPI> api_;
  std::atomic<int32_t> handle_{-1};
};

}  // namespace larkspur::voice
