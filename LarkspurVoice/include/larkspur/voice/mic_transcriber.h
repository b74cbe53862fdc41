// Live dictation from the default microphone: captured audio, converted to the configured
// rate, feeds a stream of a transcriber; transcript events reach listeners, three handlers
// and readers of completed lines.
//
// Threads: the caller runs the builders, load, start, stop, mute and close; the sound
// server's blocks are converted on a capture queue and handed to the audio queue, which
// runs every stream call, every transcription pass and so every listener. Listener changes
// and stream calls made from other threads run on the audio queue too (directly when made
// from a listener), so a listener may add or remove listeners, stop or close the object,
// or drop the last reference to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "larkspur/voice/asset_downloader.h"
#include "larkspur/voice/transcriber.h"
#include "larkspur/voice/transcript_reader.h"
#include "quillet/platform/microphone.h"
#include "quillet/platform/serial_queue.h"

namespace larkspur::voice {

// Linux has no recording permission to ask for: returns at once. A sound server that
// refuses the recording makes start() fail with "Microphone permission denied".
void requireMicrophonePermission();

class MicTranscriber : public std::enable_shared_from_this<MicTranscriber> {
 public:
  using MicrophoneFactory = std::function<std::unique_ptr<quillet::platform::MicrophoneBackend>()>;
  using DownloaderFactory = std::function<std::unique_ptr<AssetDownloader>()>;

  // Throws LarkspurError::invalidArgument for a rate that is not a positive number below
  // 2^31, or a channel count outside 1 to 2^32 - 1.
  static std::shared_ptr<MicTranscriber> create(double sampleRate = 16000, int64_t channels = 1,
                                                uint32_t bufferSize = 1024);
  // Also loads a transcriber from `modelPath` and opens its stream; throws LarkspurError.
  static std::shared_ptr<MicTranscriber> create(const std::string& modelPath, ModelArch modelArch,
                                                double updateInterval = 0.5, double sampleRate = 16000,
                                                int64_t channels = 1, uint32_t bufferSize = 1024,
                                                const std::optional<std::vector<TranscriberOption>>& options = std::nullopt,
                                                const std::optional<std::string>& spellingModelPath = std::nullopt,
                                                uint32_t transcribeFlags = 0,
                                                std::shared_ptr<const LarkspurAPI> api = LarkspurAPI::shared());
  ~MicTranscriber();  // close()
  MicTranscriber(const MicTranscriber&) = delete;
  MicTranscriber& operator=(const MicTranscriber&) = delete;

  // Builders: each stores its value and returns this object.
  MicTranscriber& language(std::string code);
  MicTranscriber& modelArch(ModelArch arch);
  MicTranscriber& modelsFrom(std::filesystem::path folder);
  MicTranscriber& onProgress(std::function<void(double fraction, const std::string& relativePath)> handler);
  MicTranscriber& use(std::shared_ptr<Transcriber> transcriber);  // not freed by close()
  MicTranscriber& updateInterval(double seconds);
  MicTranscriber& options(const std::vector<TranscriberOption>& more);  // appended
  MicTranscriber& onLine(std::function<void(const TranscriptLine&)> handler);     // each completed line
  MicTranscriber& onText(std::function<void(const std::string&)> handler);        // each text change
  MicTranscriber& onError(std::function<void(std::exception_ptr)> handler);      // each error event
  // Where the audio comes from and how models are fetched (the defaults: PulseAudio's
  // default source, a downloader with a 120 s time-out).
  MicTranscriber& microphone(MicrophoneFactory factory);
  MicTranscriber& downloader(DownloaderFactory factory);
  // The core to load transcribers with (the linked core by default).
  MicTranscriber& core(std::shared_ptr<const LarkspurAPI> api);

  // Gets a transcriber (the one in use, the model folder, or a download) and its stream.
  // Blocks while downloading: run it off the main thread.
  void load(std::stop_token stop = {});
  void start();
  // Stops capture, hands every block captured so far to the stream, then stops the stream
  // (whose final pass delivers the remaining lines).
  void stop();
  void mute(bool muted) { muted_ = muted; }
  // Stops, frees the stream and (when owned) the transcriber; keeps configuration and
  // pending listeners, so load() and start() can open the object again.
  void close();

  void addListener(TranscriptEventHandler handler);
  void addListener(std::shared_ptr<TranscriptEventListener> listener);
  void removeListener(const TranscriptEventHandler& handler);
  void removeListener(const std::shared_ptr<TranscriptEventListener>& listener);
  void removeAllListeners();
  // A new reader of completed lines, fed by a listener of its own.
  TranscriptReader transcript();

  void setKeyterms(const std::vector<std::string>& keyterms);
  void setContext(const std::string& context, int32_t maxTerms);

  bool isListening() const { return listening_; }
  bool isMuted() const { return muted_; }
  std::shared_ptr<Stream> stream();  // the stream fed, once there is one
  // Samples handed to the stream (after conversion), and dropped while muted.
  uint64_t samplesFed() const { return fed_; }
  uint64_t samplesMuted() const { return mutedSamples_; }

 private:
  struct Listener {
    TranscriptEventHandler closure;
    std::shared_ptr<TranscriptEventListener> object;
  };
  struct Chunk {
    std::vector<float> audio;
    int32_t sampleRate;
  };
  struct Capture;

  MicTranscriber(double sampleRate, uint32_t channels, uint32_t bufferSize);
  void onAudioQueue(const std::function<void()>& task);
  void ensureStream();  // on the audio queue
  void drain();         // on the audio queue
  void enqueue(std::vector<float> samples, int32_t rate);
  void addPending(Listener listener);

  const double sampleRate_;
  const uint32_t channels_;
  const uint32_t bufferSize_;

  // Configuration, used on the caller's thread.
  std::string languageCode_ = "en";
  ModelArch arch_ = ModelArch::mediumStreaming;
  std::optional<std::filesystem::path> modelDirectory_;
  double streamUpdateInterval_ = 0.5;
  std::vector<TranscriberOption> transcriberOptions_;
  uint32_t transcribeFlags_ = 0;
  std::function<void(double, const std::string&)> progressHandler_;
  MicrophoneFactory microphoneFactory_;
  DownloaderFactory downloaderFactory_;
  std::shared_ptr<const LarkspurAPI> api_ = LarkspurAPI::shared();

  // Touched only on the audio queue.
  std::shared_ptr<Transcriber> transcriber_;
  bool ownsTranscriber_ = true;
  std::shared_ptr<Stream> micStream_;
  std::vector<Listener> pendingListeners_;

  std::atomic<bool> listening_{false};
  std::atomic<bool> muted_{false};
  std::atomic<uint64_t> fed_{0};
  std::atomic<uint64_t> mutedSamples_{0};

  std::unique_ptr<quillet::platform::MicrophoneBackend> backend_;  // caller's thread
  std::shared_ptr<Capture> capture_;                               // caller's thread

  std::mutex pendingLock_;
  std::vector<Chunk> pendingChunks_;

  std::unique_ptr<quillet::platform::SerialQueue> audioQueue_;
  std::unique_ptr<quillet::platform::SerialQueue> captureQueue_;
};

}  // namespace larkspur::voice
