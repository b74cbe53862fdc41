// Preparing model folders before anything is loaded: every missing file fetched through an
// AssetDownloader into its ModelCache folder. Transcriber::load (transcriber.h) is the
// loading counterpart. Both block: run them off the main thread.
#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <vector>

#include "larkspur/voice/asset_downloader.h"
#include "larkspur/voice/model_spec.h"

namespace larkspur::voice {

class Larkspur {
 public:
  // Each model's folder under `root` (its own subfolder; the default cache root when none),
  // fetched one model after another. The first failure ends the call.
  static std::unordered_map<ModelSpec, std::filesystem::path> prepareModels(
      const std::vector<ModelSpec>& modelSpecs, const std::optional<std::filesystem::path>& root, AssetDownloader& downloader,
      const DownloadProgressHandler& onProgress = nullptr, std::stop_token stop = {});
};

// Whether the options ask for speaker labels: the last "identify_speakers" (exact name),
// its value trimmed of spaces and tabs and lower-cased, is "true" or "1".
bool identifiesSpeakers(const std::optional<std::vector<TranscriberOption>>& options);

// The options to load with: unchanged without speaker labels or with a caller's
// "diarization_model_dir"; otherwise the speaker models are fetched into their folder under
// the default cache root and "diarization_model_dir" is appended.
std::optional<std::vector<TranscriberOption>> optionsWithDiarization(
    const std::optional<std::vector<TranscriberOption>>& options, AssetDownloader& downloader,
    const DownloadProgressHandler& onProgress = nullptr, std::stop_token stop = {});

}  // namespace larkspur::voice
