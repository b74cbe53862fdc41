// One loaded speech model of the core: opens streams, sets key terms and context,
// transcribes whole buffers, and keeps a default stream for callers that need only one.
//
// A transcriber and its streams are used from one thread at a time; nothing here locks.
// Every stream made by createStream keeps its transcriber alive; the default stream does
// not, so a transcriber goes away when its callers let go of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "larkspur/voice/larkspur_api.h"
#include "larkspur/voice/stream.h"

namespace larkspur::voice {

class AssetDownloader;
struct DownloadProgress;
using DownloadProgressHandler = std::function<void(const DownloadProgress&)>;

// What Transcriber::load fetches and loads.
struct TranscriberLoadRequest {
  std::string language;
  ModelArch modelArch = ModelArch::mediumStreaming;
  // The model's own folder (created with its parents); none: its folder under the
  // default cache root.
  std::optional<std::string> cacheDirectory;
  bool includeSpelling = false;
  bool includeWordTimestamps = false;
  std::optional<std::vector<TranscriberOption>> options;
};

class Transcriber : public std::enable_shared_from_this<Transcriber> {
 public:
  static constexpr int32_t larkspurHeaderVersion = 30000;

  // Loads the model in `modelPath`; a non-empty spelling model path is passed as the last
  // option "spelling_model_path". Throws LarkspurError when the core refuses.
  static std::shared_ptr<Transcriber> create(const std::string& modelPath, ModelArch modelArch,
                                             const std::optional<std::vector<TranscriberOption>>& options = std::nullopt,
                                             const std::optional<std::string>& spellingModelPath = std::nullopt,
                                             std::shared_ptr<const LarkspurAPI> api = LarkspurAPI::shared());

  // Fetches what is missing of the model set (and of the speaker models when the options
  // ask for speaker labels), then loads it. Blocks: run it off the main thread. A stop
  // request ends it with CancellationError or AssetDownloadError::cancelled.
  static std::shared_ptr<Transcriber> load(const TranscriberLoadRequest& request, AssetDownloader& downloader,
                                           std::stop_token stop = {}, DownloadProgressHandler onProgress = nullptr,
                                           std::shared_ptr<const LarkspurAPI> api = LarkspurAPI::shared());

  virtual ~Transcriber();  // frees the core transcriber, then the default stream
  Transcriber(const Transcriber&) = delete;
  Transcriber& operator=(const Transcriber&) = delete;

  // Frees the core transcriber; later calls that reach the core fail with invalidHandle.
  virtual void close();
  virtual Transcript transcribeWithoutStreaming(const std::vector<float>& audio, int32_t sampleRate, uint32_t flags);
  virtual int32_t getVersion() const;
  // A new inactive stream on this transcriber; the transcriber does not keep it.
  virtual std::shared_ptr<Stream> createStream(double updateInterval, uint32_t flags, uint32_t transcribeFlags);
  // Terms must not contain ","; an empty list clears the core's list.
  virtual void setKeyterms(const std::vector<std::string>& keyterms);
  virtual void setContext(const std::string& context, int32_t maxTerms);

  // The default stream (interval 0.5, flags 0), made on first use. Throws
  // LarkspurError::custom("Failed to create default stream", -1) when it cannot be made.
  virtual std::shared_ptr<Stream> getDefaultStream();
  virtual void start();
  virtual void stop();
  virtual void addAudio(const std::vector<float>& samples, int32_t sampleRate);
  virtual Transcript updateTranscription();  // flags 0
  virtual void addListener(TranscriptEventHandler handler);
  virtual void addListener(std::shared_ptr<TranscriptEventListener> listener);
  virtual void removeListener(const TranscriptEventHandler& handler);
  virtual void removeListener(const std::shared_ptr<TranscriptEventListener>& listener);
  virtual void removeAllListeners();

  int32_t handle() const { return handle_; }
  const std::string& modelPath() const { return modelPath_; }
  ModelArch modelArch() const { return modelArch_; }
  const std::shared_ptr<const LarkspurAPI>& api() const { return api_; }

 protected:
  Transcriber(std::shared_ptr<const LarkspurAPI> api, int32_t handle, std::string modelPath, ModelArch modelArch);

 private:
  std::shared_ptr<const LarkspurAPI> api_;
  int32_t handle_;
  std::string modelPath_;
  ModelArch modelArch_;
  std::shared_ptr<Stream> defaultStream_;
};

}  // namespace larkspur::voice
