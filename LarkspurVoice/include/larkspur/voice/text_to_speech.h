// Speech synthesis: one native synthesizer of the core (a catalogue voice, or a voice
// cloned from a short recording), one-shot synthesis of text or phonemes, streaming
// synthesis of a reply pushed piece by piece, and speaking through an audio output.
//
// Builders change configuration only; it takes effect at the next load(). Operations that
// wait (load, cloneFrom, say, play, wait) block the calling thread: run them off the main
// thread. Synthesis of the next utterance runs on a synthesis queue while the previous one
// plays on a playback queue.
//
// Threads: every native call runs under a shared lock together with the copy of what the
// core hands back; close() and the swap of a new synthesizer take it alone, so close() may
// come from any thread while background speech, chunk sequences or other calls are under
// way (it waits for a native call in progress, never for queued work).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "larkspur/voice/asset_downloader.h"
#include "larkspur/voice/larkspur_api.h"
#include "larkspur/voice/pacing.h"
#include "larkspur/voice/tts_records.h"
#include "quillet/platform/audio_playback.h"
#include "quillet/platform/http_client.h"
#include "quillet/platform/serial_queue.h"

namespace larkspur::voice {

class VoiceClone;
class TextToSpeech;

// A device that can play speech: its id (the sound server's sink index) and its name.
struct AudioOutputDevice {
  uint32_t id = 0;
  std::string name;
  bool operator==(const AudioOutputDevice&) const = default;
};

// The chunks of a streamed reply, produced by a pump thread of their own. Destroying the
// sequence (or cancel()) stops the pump and joins it, even while it waits for text. A
// sequence that ends before its reply has ended (stopped so, or by a failed chunk) cancels
// the reply in the core.
class TtsChunkSequence {
 public:
  ~TtsChunkSequence();
  TtsChunkSequence(const TtsChunkSequence&) = delete;
  TtsChunkSequence& operator=(const TtsChunkSequence&) = delete;

  // Blocks until the next chunk; none once the sequence has ended normally. Throws the
  // error the sequence ended with (after the chunks delivered before it).
  std::optional<TtsChunk> next();
  // Ends the sequence: the pump stops and next() reports the end after what is buffered.
  void cancel();

 private:
  friend class TextToSpeech;
  struct State;
  explicit TtsChunkSequence(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
  std::jthread pump_;
};

class TextToSpeech {
 public:
  using ProgressHandler = std::function<void(double fraction, const std::string& relativePath)>;
  using DownloaderFactory = std::function<std::unique_ptr<AssetDownloader>()>;

  static constexpr int32_t larkspurHeaderVersion = 30000;
  static constexpr const char* defaultCloningVoice = "zipvoice_american_female";
  static constexpr const char* cloneVoice = "zipvoice";
  static constexpr const char* cloneAudioKey = "zipvoice/clone_audio";
  static constexpr int32_t cloneSampleRate = 16000;
  static constexpr size_t longestClipUsedAsIs = 160000;  // 10 s at 16 kHz

  // Language "en", nothing loaded.
  explicit TextToSpeech(std::shared_ptr<const LarkspurAPI> api = LarkspurAPI::shared());
  // A loaded catalogue synthesizer from the asset folder `g2pRoot` (no download). Throws.
  TextToSpeech(const std::string& language, const std::string& g2pRoot, const std::optional<std::string>& voice,
               const std::optional<std::vector<TranscriberOption>>& options = std::nullopt,
               std::shared_ptr<const LarkspurAPI> api = LarkspurAPI::shared());
  // A loaded clone synthesizer made from `clonePCM` at `cloneSampleRate`. Leaves isCloned()
  // false, so a later load() builds a catalogue synthesizer. Throws.
  TextToSpeech(const std::string& language, const std::string& g2pRoot, const std::vector<float>& clonePCM,
               int32_t cloneSampleRate, const std::optional<std::string>& cloneTranscript = std::nullopt,
               const std::optional<std::vector<TranscriberOption>>& options = std::nullopt,
               std::shared_ptr<const LarkspurAPI> api = LarkspurAPI::shared());
  ~TextToSpeech();  // close(), then waits for its queues and chunk pumps to let go
  TextToSpeech(const TextToSpeech&) = delete;
  TextToSpeech& operator=(const TextToSpeech&) = delete;

  // ---- Configuration (builders) ----
  const std::string& languageTag() const { return language_; }
  TextToSpeech& language(std::string language);
  // A catalogue voice; turns cloning mode off (a clip already prepared stays).
  TextToSpeech& voice(std::string voiceId);
  TextToSpeech& modelsFrom(std::filesystem::path folder);
  // Cloning mode; turning it on clears the catalogue voice.
  TextToSpeech& cloning(bool on);
  TextToSpeech& onProgress(ProgressHandler handler);
  TextToSpeech& options(const std::vector<TranscriberOption>& more);  // appended
  // Where speech is played (PulseAudio by default), how assets and remote clone files are
  // fetched (a 120 s downloader and libcurl by default), and how waits read time.
  TextToSpeech& output(std::shared_ptr<quillet::platform::AudioPlayback> playback);
  TextToSpeech& downloader(DownloaderFactory factory);
  TextToSpeech& httpClient(std::shared_ptr<quillet::platform::HttpClient> client);
  TextToSpeech& pacing(Pacing pacing);

  // Fetches the assets into the model cache when needed and makes the synthesizer: the
  // default cloning voice in cloning mode before a clip exists, else the chosen voice (or
  // the core's default). A failed load keeps the previous synthesizer.
  void load(std::stop_token stop = {});
  // Makes the synthesizer for `voice` (a clone synthesizer whenever a clip is prepared).
  void loadSynthesizer(const std::optional<std::string>& voice, std::stop_token stop = {});

  // ---- Cloning ----
  bool isCloned() const;
  // A WAV file.
  void cloneFrom(const std::filesystem::path& wavFile, const std::optional<std::string>& transcript = std::nullopt,
                 std::stop_token stop = {});
  // A file:// URL (a WAV file) or an http(s) URL whose body is a WAV file (at most 64 MB).
  void cloneFromURL(const std::string& url, const std::optional<std::string>& transcript = std::nullopt,
                    std::stop_token stop = {});
  void cloneFrom(const std::vector<float>& samples, int32_t sampleRate,
                 const std::optional<std::string>& transcript = std::nullopt, std::stop_token stop = {});
  void cloneFrom(const VoiceClone& clone, const std::optional<std::string>& transcript = std::nullopt,
                 std::stop_token stop = {});
  // A recorder of the user's voice for this synthesizer (cloning mode, loaded). Throws.
  std::shared_ptr<VoiceClone> startCloning(float clipDurationSeconds = 4.0f, float minimumSpeechSeconds = 2.0f);

  // ---- One-shot synthesis ----
  TtsSynthesisResult synthesize(const std::string& text,
                                const std::optional<std::vector<TranscriberOption>>& options = std::nullopt);
  TtsSynthesisResult synthesizeFromPhonemes(const std::string& phonemes,
                                            const std::optional<std::vector<TranscriberOption>>& options = std::nullopt);

  // ---- Streaming synthesis ----
  void pushText(const std::string& text);  // empty text: nothing happens
  void flush();
  void endInput();
  // Drops the reply in flight (if any) and ends the sequences delivering it; the next text
  // pushed starts a new reply.
  void cancelStream();
  bool isStreaming();
  // The next chunk; none when no sentence is ready, the reply ended or was cancelled.
  std::optional<TtsChunk> nextChunk();
  // Pushes `text`, ends the input and delivers the reply's chunks.
  std::unique_ptr<TtsChunkSequence> stream(const std::string& text);
  // Delivers the chunks of text pushed elsewhere, until the reply ends.
  std::unique_ptr<TtsChunkSequence> chunks();

  // ---- Speaking ----
  // Return once every utterance was spoken, dropped by stop()/close(), or failed; the first
  // error is thrown after all of them. A list is said text by text and stops at the first
  // text that throws.
  void say(const std::string& text, const std::optional<std::vector<TranscriberOption>>& options = std::nullopt);
  void say(const std::vector<std::string>& texts,
           const std::optional<std::vector<TranscriberOption>>& options = std::nullopt);
  void say(const std::string& text, std::optional<uint32_t> device,
           const std::optional<std::vector<TranscriberOption>>& options);
  void say(const std::vector<std::string>& texts, std::optional<uint32_t> device,
           const std::optional<std::vector<TranscriberOption>>& options);
  void speak(const std::string& text, std::optional<uint32_t> deviceID,
             const std::optional<std::vector<TranscriberOption>>& options);
  // Plays a streamed chunk and returns once it has played.
  void play(const TtsChunk& chunk);
  // Speech made of several calls, such as the chunks of one streamed reply, is one turn: a
  // stop() once the turn has begun ends all of it, however much of it was queued by then.
  struct Turn {
    uint64_t stops = 0;  // the stop counter when the turn began
  };
  Turn beginTurn();
  // play() for a chunk of `turn`; false, with nothing played, once a stop() has ended the turn.
  bool play(const TtsChunk& chunk, Turn turn);
  // Queues the text's utterances and returns at once; their errors are dropped.
  void sayInBackground(const std::string& text,
                       const std::optional<std::vector<TranscriberOption>>& options = std::nullopt);
  // Queues samples for playback; `completion` (if any) receives the error or null.
  void enqueuePlayback(std::vector<float> samples, int32_t sampleRate, std::optional<uint32_t> deviceID,
                       std::function<void(std::exception_ptr)> completion);
  // Blocks until nothing is queued or playing. Not from a completion callback.
  void wait();
  // Drops what is queued and stops what plays; speech queued afterwards plays normally.
  void stop();
  bool isTalking();
  // For tests: runs on the calling thread each time an utterance has been queued for
  // synthesis, so that a test can land a stop() between two utterances of one call. Set it
  // before speaking.
  void onUtteranceQueuedForTesting(std::function<void()> hook);

  // Frees the synthesizer; ends every chunk sequence and drops queued speech. Idempotent.
  void close();

  // ---- Class-level ----
  // The core's utterances of `text` (throws its error).
  static std::vector<std::string> splitUtterances(const std::string& text, const std::string& language,
                                                  const std::shared_ptr<const LarkspurAPI>& api = LarkspurAPI::shared());
  static std::string getVoices(const std::string& languages,
                               const std::optional<std::vector<TranscriberOption>>& options = std::nullopt,
                               const std::shared_ptr<const LarkspurAPI>& api = LarkspurAPI::shared());
  static std::string getDependencies(const std::string& languages,
                                     const std::optional<std::vector<TranscriberOption>>& options = std::nullopt,
                                     const std::shared_ptr<const LarkspurAPI>& api = LarkspurAPI::shared());
  static std::vector<AudioOutputDevice> getAudioOutputDevices(
      const std::shared_ptr<quillet::platform::AudioPlayback>& playback = nullptr);

 private:
  struct Native;   // handle and clone buffer, under the handle lock
  struct Jobs;     // what queued jobs share: the stop counter and the pending count
  struct Item;     // one queued utterance or buffer

  std::filesystem::path prepareAssets(const std::optional<std::string>& voice, std::stop_token stop);
  std::vector<float> prepareCloneSamples(const std::vector<float>& samples, int32_t sampleRate);
  void requireCloningMode(const char* operation) const;
  void makeSynthesizer(const std::optional<std::string>& voice, const std::optional<std::vector<float>>& clip,
                       const std::optional<std::string>& transcript, std::stop_token stop);
  int32_t swapIn(int32_t handle, std::unique_ptr<std::vector<uint8_t>> cloneBuffer);
  int32_t currentHandle() const;
  std::vector<std::string> utterancesOf(const std::string& text);
  bool ended(Turn turn);
  void speakIn(Turn turn, const std::string& text, std::optional<uint32_t> deviceID,
               const std::optional<std::vector<TranscriberOption>>& options);
  void queueSynthesis(Turn turn, const std::string& utterance,
                      const std::optional<std::vector<TranscriberOption>>& options, std::optional<uint32_t> device,
                      std::function<void(std::exception_ptr)> completion);
  void queueSamples(Turn turn, std::vector<float> samples, int32_t sampleRate, std::optional<uint32_t> deviceID,
                    std::function<void(std::exception_ptr)> completion);
  void runSynthesis(std::shared_ptr<Item> item, std::string utterance,
                    std::optional<std::vector<TranscriberOption>> options);
  void queuePlayback(std::shared_ptr<Item> item);
  void playBlocking(const std::vector<float>& samples, int32_t sampleRate, std::optional<uint32_t> deviceID,
                    uint64_t generation);
  quillet::platform::PlaybackOutput& ensureEngine(int32_t sampleRate, std::optional<uint32_t> deviceID);
  void tearDownEngine();
  void speakEach(const std::vector<std::string>& texts, std::optional<uint32_t> deviceID,
                 const std::optional<std::vector<TranscriberOption>>& options);
  void streamEvent(bool drained);
  std::unique_ptr<TtsChunkSequence> startPump(std::function<void()> producer);
  void runPump(const std::shared_ptr<TtsChunkSequence::State>& state, const std::function<void()>& producer,
               uint64_t closes, std::stop_token stop);
  template <typename F>
  auto withHandle(const char* notLoaded, F&& call);

  std::shared_ptr<const LarkspurAPI> api_;
  std::string language_ = "en";
  std::optional<std::string> voiceId_;
  std::optional<std::filesystem::path> assetDirectory_;
  std::vector<TranscriberOption> extraOptions_;
  ProgressHandler progressHandler_;
  bool cloningWanted_ = false;
  std::optional<std::vector<float>> cloneSamples_;
  std::optional<std::string> cloneTranscript_;
  std::shared_ptr<quillet::platform::AudioPlayback> playback_;
  DownloaderFactory downloaderFactory_;
  std::shared_ptr<quillet::platform::HttpClient> http_;
  Pacing pacing_;
  std::function<void()> utteranceQueuedHook_;

  // The native synthesizer: handle (-1 when none) and the clone audio the core reads. Shared
  // so that a VoiceClone made here can ask for the current handle while this object lives.
  std::shared_ptr<Native> native_;
  std::mutex chunkLock_;  // one chunk request (and its copy) at a time

  // Playback engine (sayLock).
  std::mutex sayLock_;
  std::unique_ptr<quillet::platform::PlaybackOutput> sayEngine_;
  std::optional<uint32_t> sayCachedDeviceID_;
  int32_t sayCachedSampleRate_ = 0;

  // Shared with every queued job: a job that outlives this object (its queue is released by
  // another thread when the last owner lets go inside a job) finishes through it alone.
  std::shared_ptr<Jobs> jobs_;

  // Streaming events.
  std::mutex streamLock_;
  std::condition_variable streamCondition_;
  uint64_t streamTextGeneration_ = 0;
  bool streamDrained_ = false;
  uint64_t closes_ = 0;  // close() calls, which end every running sequence normally
  int runningPumps_ = 0;

  // Last: destroyed first, so no job outlives the fields it uses.
  std::unique_ptr<quillet::platform::SerialQueue> synthQueue_;
  std::unique_ptr<quillet::platform::SerialQueue> playbackQueue_;
};

}  // namespace larkspur::voice
