/*
 * Puts model files on disk before the core is asked to load them. Loading a transcriber turns the
 * request into a model spec, picks a folder, has the downloader fill it, and then does the same
 * for the diarization models if the options ask for speaker labels. Only after both steps does the
 * core load the speech folder, so a failed download never reaches it. Preparing a list of models
 * uses the same folder and download steps but loads nothing.
 */
#include "larkspur/voice/model_preparation.h"

#include <algorithm>
#include <cctype>

#include "larkspur/voice/transcriber.h"

namespace larkspur::voice {

// Searches from the back, so the last of several equal names decides: "1" followed by "false"
// gives false.
bool identifiesSpeakers(const std::optional<std::vector<TranscriberOption>>& options) {
  if (!options) return false;
  const auto it = std::find_if(options->rbegin(), options->rend(),
                               [](const TranscriberOption& o) { return o.name == "identify_speakers"; });
  if (it == options->rend()) return false;
  std::string value = it->value;
  const size_t first = value.find_first_not_of(" \t");
  // Cuts spaces and tabs only. For "  TRUE\t" the first kept position is 2 and the last is 5, so 4
  // characters remain. A value of blanks alone has no first position and becomes empty.
  value = first == std::string::npos ? "" : value.substr(first, value.find_last_not_of(" \t") - first + 1);
  // tolower() is undefined for negative values, which a plain char can hold, hence the cast.
  for (char& c : value) c = char(std::tolower(static_cast<unsigned char>(c)));
  return value == "true" || value == "1";
}

std::optional<std::vector<TranscriberOption>> optionsWithDiarization(
    const std::optional<std::vector<TranscriberOption>>& options, AssetDownloader& downloader,
    const DownloadProgressHandler& onProgress, std::stop_token stop) {
  if (!identifiesSpeakers(options)) return options;
  // A folder named by the caller wins, and nothing is downloaded for it.
  if (std::any_of(options->begin(), options->end(),
                  [](const TranscriberOption& o) { return o.name == "diarization_model_dir"; }))
    return options;
  const ModelSpec modelSpec = ModelSpec::diarization();
  // Takes the default cache root, even when the speech model was given a folder of its own.
  const std::filesystem::path folder = ModelCache::directory(modelSpec);
  downloader.ensureModelPresent(folder, modelSpec, onProgress, stop);
  std::vector<TranscriberOption> out = *options;
  out.push_back({"diarization_model_dir", folder.string()});
  return out;
}

std::unordered_map<ModelSpec, std::filesystem::path> Larkspur::prepareModels(
    const std::vector<ModelSpec>& modelSpecs, const std::optional<std::filesystem::path>& root, AssetDownloader& downloader,
    const DownloadProgressHandler& onProgress, std::stop_token stop) {
  std::unordered_map<ModelSpec, std::filesystem::path> folders;
  for (const ModelSpec& modelSpec : modelSpecs) {
    const std::filesystem::path folder = ModelCache::directory(modelSpec, root);
    // Models are fetched one after another. An exception ends the call, leaving earlier folders on
    // disk and later ones untouched.
    downloader.ensureModelPresent(folder, modelSpec, onProgress, stop);
    // A spec listed twice is checked twice but has one entry in the result.
    folders[modelSpec] = folder;
  }
  return folders;
}

std::shared_ptr<Transcriber> Transcriber::load(const TranscriberLoadRequest& request, AssetDownloader& downloader,
                                               std::stop_token stop, DownloadProgressHandler onProgress,
                                               std::shared_ptr<const LarkspurAPI> api) {
  const ModelSpec modelSpec =
      ModelSpec::stt(request.language, request.modelArch, request.includeSpelling, request.includeWordTimestamps);
  std::filesystem::path folder;
  if (request.cacheDirectory) {
    // The given folder holds the model itself; no key is added beneath it.
    folder = *request.cacheDirectory;
    std::filesystem::create_directories(folder);
  } else {
    folder = ModelCache::directory(modelSpec);
  }
  folder = downloader.ensureModelPresent(folder, modelSpec, onProgress, stop);
  const auto options = optionsWithDiarization(request.options, downloader, onProgress, stop);
  std::optional<std::vector<TranscriberOption>> loadOptions;
  // An empty list is passed to the core as no options at all.
  if (options && !options->empty()) loadOptions = options;
  const int32_t handle = api->loadTranscriber(folder.string(), request.modelArch, loadOptions, larkspurHeaderVersion);
  return std::shared_ptr<Transcriber>(new Transcriber(std::move(api), handle, folder.string(), request.modelArch));
}

}  // namespace larkspur::voice
