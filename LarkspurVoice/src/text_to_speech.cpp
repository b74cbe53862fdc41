// TextToSpeech: configuration, loading, cloning, one-shot synthesis and close.
#include "larkspur/voice/text_to_speech.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "larkspur/voice/model_spec.h"
#include "larkspur/voice/voice_clone.h"
#include "larkspur/voice/wav_reader.h"
#include "remote_file.h"
#include "tts_internal.h"

namespace larkspur::voice {

using quillet::platform::SerialQueue;

namespace {

std::vector<TranscriberOption> optionList(const std::optional<std::vector<TranscriberOption>>& options) {
  return options.value_or(std::vector<TranscriberOption>{});
}

// The options of a synthesizer made directly from an asset folder.
std::vector<TranscriberOption> folderOptions(const std::optional<std::vector<TranscriberOption>>& options,
                                             const std::string& g2pRoot) {
  std::vector<TranscriberOption> all = optionList(options);
  all.push_back({"g2p_root", g2pRoot});
  return all;
}

// The clone audio as the core reads it: 4 bytes per sample, at least one byte.
std::unique_ptr<std::vector<uint8_t>> cloneBytes(const std::vector<float>& samples) {
  auto buffer = std::make_unique<std::vector<uint8_t>>(std::max<size_t>(1, samples.size() * sizeof(float)));
  if (!samples.empty()) std::memcpy(buffer->data(), samples.data(), samples.size() * sizeof(float));
  return buffer;
}

int32_t createClone(const LarkspurAPI& api, const std::string& language, const std::vector<uint8_t>& buffer,
                    uint64_t byteCount, std::vector<TranscriberOption> options, int32_t rate,
                    const std::optional<std::string>& transcript) {
  options.push_back({"voice", TextToSpeech::cloneVoice});
  options.push_back({"zipvoice_clone_sample_rate", std::to_string(rate)});
  if (transcript && !transcript->empty()) options.push_back({"zipvoice_clone_transcript", *transcript});
  return api.createTTSSynthesizerFromMemory(language, {TextToSpeech::cloneAudioKey}, {buffer.data()}, {byteCount},
                                            options);
}

}  // namespace

TextToSpeech::TextToSpeech(std::shared_ptr<const LarkspurAPI> api)
    : api_(std::move(api)),
      pacing_(Pacing::real()),
      native_(std::make_shared<Native>()),
      jobs_(std::make_shared<Jobs>()),
      synthQueue_(std::make_unique<SerialQueue>("com.quillet.larkspur.TextToSpeech.synth")),
      playbackQueue_(std::make_unique<SerialQueue>("com.quillet.larkspur.TextToSpeech.playback")) {}

TextToSpeech::TextToSpeech(const std::string& language, const std::string& g2pRoot,
                           const std::optional<std::string>& voice,
                           const std::optional<std::vector<TranscriberOption>>& options,
                           std::shared_ptr<const LarkspurAPI> api)
    : TextToSpeech(std::move(api)) {
  language_ = language;
  std::vector<TranscriberOption> all = folderOptions(options, g2pRoot);
  if (voice) all.push_back({"voice", *voice});
  native_->handle = api_->createTTSSynthesizer(language_, all);
}

TextToSpeech::TextToSpeech(const std::string& language, const std::string& g2pRoot,
                           const std::vector<float>& clonePCM, int32_t cloneRate,
                           const std::optional<std::string>& cloneTranscript,
                           const std::optional<std::vector<TranscriberOption>>& options,
                           std::shared_ptr<const LarkspurAPI> api)
    : TextToSpeech(std::move(api)) {
  language_ = language;
  auto buffer = cloneBytes(clonePCM);
  native_->handle = createClone(*api_, language_, *buffer, clonePCM.size() * sizeof(float),
                                folderOptions(options, g2pRoot), cloneRate, cloneTranscript);
  native_->cloneBuffer = std::move(buffer);
}

TextToSpeech::~TextToSpeech() {
  close();
  {
    std::unique_lock lock(streamLock_);
    streamCondition_.wait(lock, [&] { return runningPumps_ == 0; });
  }
  // Queued jobs find the stop counter changed and finish quietly. The synthesis queue goes
  // first: its jobs hand work to the playback queue. A queue cannot join its own thread, so
  // when the last owner lets go inside one of its jobs another thread releases it; the jobs
  // still queued there run after this object is gone, and touch only the shared Jobs.
  for (auto* queue : {&synthQueue_, &playbackQueue_}) {
    if ((*queue)->isCurrent()) {
      std::thread([q = std::move(*queue)] {}).detach();
    } else {
      queue->reset();
    }
  }
}

TextToSpeech& TextToSpeech::language(std::string language) {
  language_ = std::move(language);
  return *this;
}

TextToSpeech& TextToSpeech::voice(std::string voiceId) {
  voiceId_ = std::move(voiceId);
  cloningWanted_ = false;
  return *this;
}

TextToSpeech& TextToSpeech::modelsFrom(std::filesystem::path folder) {
  assetDirectory_ = std::move(folder);
  return *this;
}

TextToSpeech& TextToSpeech::cloning(bool on) {
  cloningWanted_ = on;
  if (on) voiceId_.reset();
  return *this;
}

TextToSpeech& TextToSpeech::onProgress(ProgressHandler handler) {
  progressHandler_ = std::move(handler);
  return *this;
}

TextToSpeech& TextToSpeech::options(const std::vector<TranscriberOption>& more) {
  extraOptions_.insert(extraOptions_.end(), more.begin(), more.end());
  return *this;
}

TextToSpeech& TextToSpeech::output(std::shared_ptr<quillet::platform::AudioPlayback> playback) {
  std::lock_guard lock(sayLock_);
  playback_ = std::move(playback);
  return *this;
}

TextToSpeech& TextToSpeech::downloader(DownloaderFactory factory) {
  downloaderFactory_ = std::move(factory);
  return *this;
}

TextToSpeech& TextToSpeech::httpClient(std::shared_ptr<quillet::platform::HttpClient> client) {
  http_ = std::move(client);
  return *this;
}

TextToSpeech& TextToSpeech::pacing(Pacing pacing) {
  pacing_ = std::move(pacing);
  return *this;
}

void TextToSpeech::load(std::stop_token stop) {
  const std::optional<std::string> voice =
      cloningWanted_ && !cloneSamples_ ? std::optional<std::string>(defaultCloningVoice) : voiceId_;
  loadSynthesizer(voice, stop);
}

void TextToSpeech::loadSynthesizer(const std::optional<std::string>& voice, std::stop_token stop) {
  makeSynthesizer(voice, cloneSamples_, cloneTranscript_, stop);
}

void TextToSpeech::makeSynthesizer(const std::optional<std::string>& voice,
                                   const std::optional<std::vector<float>>& clip,
                                   const std::optional<std::string>& transcript, std::stop_token stop) {
  const std::filesystem::path dir = prepareAssets(voice, stop);
  std::vector<TranscriberOption> all = extraOptions_;
  all.push_back({"g2p_root", dir.string()});
  if (clip) {
    auto buffer = cloneBytes(*clip);
    const int32_t created =
        createClone(*api_, language_, *buffer, clip->size() * sizeof(float), all, cloneSampleRate, transcript);
    swapIn(created, std::move(buffer));
    return;
  }
  if (voice) all.push_back({"voice", *voice});
  swapIn(api_->createTTSSynthesizer(language_, all), nullptr);
}

namespace {

// Frees a synthesizer; a core that cannot (it lacks the entry point) leaves nothing to do.
void release(const LarkspurAPI& api, int32_t handle) noexcept {
  try {
    api.freeTTSSynthesizer(handle);
  } catch (...) {
  }
}

}  // namespace

int32_t TextToSpeech::swapIn(int32_t created, std::unique_ptr<std::vector<uint8_t>> cloneBuffer) {
  std::unique_ptr<std::vector<uint8_t>> previousBuffer;
  std::unique_lock lock(native_->lock);
  // The old synthesizer goes only once the new one exists, and its clone audio only after it.
  if (native_->handle >= 0) release(*api_, native_->handle);
  native_->handle = created;
  previousBuffer = std::move(native_->cloneBuffer);
  native_->cloneBuffer = std::move(cloneBuffer);
  return created;
}

int32_t TextToSpeech::currentHandle() const {
  std::shared_lock lock(native_->lock);
  return native_->handle;
}

std::filesystem::path TextToSpeech::prepareAssets(const std::optional<std::string>& voice, std::stop_token stop) {
  if (assetDirectory_) return *assetDirectory_;
  const ModelSpec model = ModelSpec::tts(language_, voice);
  const std::filesystem::path root = ModelCache::directory(model);
  std::unique_ptr<AssetDownloader> downloader;
  if (downloaderFactory_) {
    downloader = downloaderFactory_();
  } else {
    AssetDownloader::Options options;
    options.totalTimeout = std::chrono::seconds(120);
    options.api = api_;
    downloader = std::make_unique<AssetDownloader>(std::move(options));
  }
  DownloadProgressHandler progress;
  if (progressHandler_) progress = [handler = progressHandler_](const DownloadProgress& p) { p.report(handler); };
  return downloader->ensureModelPresent(root, model, progress, stop);
}

bool TextToSpeech::isCloned() const { return cloneSamples_.has_value(); }

void TextToSpeech::requireCloningMode(const char* operation) const {
  if (!cloningWanted_)
    throw ttsMisuse(std::string("Call cloning() before load() to use ") + operation +
                 ". Catalog voices and cloning are separate synthesizer modes.");
}

void TextToSpeech::cloneFrom(const std::vector<float>& samples, int32_t sampleRate,
                             const std::optional<std::string>& transcript, std::stop_token stop) {
  requireCloningMode("cloneFrom");
  std::vector<float> prepared = prepareCloneSamples(samples, sampleRate);
  // The clip and its transcript are kept only once their synthesizer exists: a failed clone
  // leaves the previous ones, so later loads still work. A clip without a transcript drops
  // the previous clip's, which says other words.
  makeSynthesizer(std::string(cloneVoice), prepared, transcript, stop);
  cloneSamples_ = std::move(prepared);
  cloneTranscript_ = transcript;
}

void TextToSpeech::cloneFrom(const VoiceClone& clone, const std::optional<std::string>& transcript,
                             std::stop_token stop) {
  std::optional<std::vector<float>> clip = clone.audio();
  if (!clip) throw ttsMisuse("That VoiceClone has not captured enough speech yet \u2014 wait for onReady.");
  const std::optional<std::string> words = transcript && !transcript->empty() ? transcript : clone.transcript();
  cloneFrom(*clip, VoiceClone::clipSampleRate, words, stop);
}

void TextToSpeech::cloneFrom(const std::filesystem::path& wavFile, const std::optional<std::string>& transcript,
                             std::stop_token stop) {
  requireCloningMode("cloneFrom");
  const WAVData wav = loadWAVFile(wavFile.string());
  if (wav.sampleRate > std::numeric_limits<int32_t>::max())
    throw ttsMisuse("The WAV file's sample rate of " + std::to_string(wav.sampleRate) + " Hz is out of range.");
  cloneFrom(wav.audioData, static_cast<int32_t>(wav.sampleRate), transcript, stop);
}

void TextToSpeech::cloneFromURL(const std::string& url, const std::optional<std::string>& transcript,
                                std::stop_token stop) {
  requireCloningMode("cloneFrom");
  if (const std::optional<std::filesystem::path> local = fileURLPath(url)) {
    cloneFrom(*local, transcript, stop);
    return;
  }
  if (!http_) http_ = quillet::platform::makeCurlHttpClient();
  const std::unique_ptr<RemoteFile> fetched = fetchToTemporaryFile(*http_, url, kMaxCloneFileBytes, stop);
  cloneFrom(fetched->path(), transcript, stop);
}

std::vector<float> TextToSpeech::prepareCloneSamples(const std::vector<float>& samples, int32_t sampleRate) {
  // The extraction runs under the handle lock: close() cannot free the synthesizer it uses.
  std::optional<std::vector<float>> cut = withHandle("Call load() before cloning.", [&](int32_t handle) {
    if (sampleRate == cloneSampleRate && samples.size() <= longestClipUsedAsIs)
      return std::optional<std::vector<float>>(samples);
    for (double minimum : {2.0, 0.0}) {
      SpeechClip clip = api_->extractSpeechClip(samples, sampleRate, handle, 4.0, minimum);
      if (clip.found && !clip.samples.empty()) return std::optional<std::vector<float>>(std::move(clip.samples));
    }
    return std::optional<std::vector<float>>();
  });
  if (!cut) throw ttsMisuse("Couldn't find enough speech in that recording to clone from.");
  return std::move(*cut);
}

std::shared_ptr<VoiceClone> TextToSpeech::startCloning(float clipDurationSeconds, float minimumSpeechSeconds) {
  requireCloningMode("startCloning");
  if (currentHandle() < 0) throw ttsMisuse("Call load() before startCloning().");
  // The recorder asks for the synthesizer each time it searches: cloneFrom() and load()
  // replace (and free) the one there was when it started. It holds this object's handle
  // record weakly, so once this object is gone its searches meet no synthesizer.
  VoiceClone::HandleProvider provider = [weak = std::weak_ptr<Native>(native_)](
                                            const std::function<void(int32_t)>& use) {
    const std::shared_ptr<Native> native = weak.lock();
    if (!native) return use(-1);
    std::shared_lock lock(native->lock);
    use(native->handle);
  };
  return VoiceClone::create(std::move(provider), clipDurationSeconds, minimumSpeechSeconds, api_);
}

TtsSynthesisResult TextToSpeech::synthesize(const std::string& text,
                                            const std::optional<std::vector<TranscriberOption>>& options) {
  return withHandle("Call load() before synthesizing.", [&](int32_t handle) {
    SpeechSamples made = api_->textToSpeech(handle, text, optionList(options));
    return TtsSynthesisResult{std::move(made.samples), made.sampleRate};
  });
}

TtsSynthesisResult TextToSpeech::synthesizeFromPhonemes(const std::string& phonemes,
                                                        const std::optional<std::vector<TranscriberOption>>& options) {
  // No check of its own: without a synthesizer the core answers "invalid handle".
  return withHandle(nullptr, [&](int32_t handle) {
    SpeechSamples made = api_->phonemesToSpeech(handle, phonemes, optionList(options));
    return TtsSynthesisResult{std::move(made.samples), made.sampleRate};
  });
}

void TextToSpeech::close() {
  jobs_->stop();
  {
    // Counted before the synthesizer goes: a sequence that meets the freed handle knows why.
    std::lock_guard lock(streamLock_);
    ++closes_;
  }
  {
    std::lock_guard lock(sayLock_);
    tearDownEngine();
  }
  {
    std::unique_ptr<std::vector<uint8_t>> buffer;
    std::unique_lock lock(native_->lock);
    if (native_->handle >= 0) release(*api_, native_->handle);
    native_->handle = -1;
    buffer = std::move(native_->cloneBuffer);
  }
  // Again: speech queued while this ran, before the synthesizer went, could still be made and
  // would play on an output started after the teardown above. It is dropped as well.
  jobs_->stop();
  // Last, so that a chunk pump woken here finds the synthesizer gone: every running sequence
  // ends normally, whatever it was doing meanwhile.
  std::lock_guard lock(streamLock_);
  streamDrained_ = true;
  ++streamTextGeneration_;
  streamCondition_.notify_all();
}

std::vector<std::string> TextToSpeech::splitUtterances(const std::string& text, const std::string& language,
                                                       const std::shared_ptr<const LarkspurAPI>& api) {
  return api->splitUtterances(text, language, {});
}

std::string TextToSpeech::getVoices(const std::string& languages,
                                    const std::optional<std::vector<TranscriberOption>>& options,
                                    const std::shared_ptr<const LarkspurAPI>& api) {
  return api->ttsVoices(languages, optionList(options));
}

std::string TextToSpeech::getDependencies(const std::string& languages,
                                          const std::optional<std::vector<TranscriberOption>>& options,
                                          const std::shared_ptr<const LarkspurAPI>& api) {
  return api->ttsDependencies(languages, optionList(options));
}

std::vector<AudioOutputDevice> TextToSpeech::getAudioOutputDevices(
    const std::shared_ptr<quillet::platform::AudioPlayback>& playback) {
  const auto source = playback ? playback : quillet::platform::makePulsePlayback();
  std::vector<AudioOutputDevice> out;
  for (const auto& device : source->devices()) out.push_back({device.id, device.name});
  return out;
}

}  // namespace larkspur::voice
