// AgentFlow's settings, loading, components and speaking.
#include "larkspur/voice/agent_flow.h"

#include <algorithm>
#include <cstdio>

#include "agent_flow_impl.h"
#include "larkspur/voice/larkspur_error.h"
#include "larkspur/voice/model_spec.h"
#include "text_trim.h"

namespace larkspur::voice {
namespace {

const char* const kEmbeddingModelName = "embeddinggemma-300m";
const char* const kEmbeddingVariant = "q4";

}  // namespace

AgentFlow::Impl::Impl(std::shared_ptr<quillet::platform::Executor> timerExecutor) : timers(std::move(timerExecutor)) {
  if (!timers) {
    ownTimers = std::make_unique<quillet::platform::SerialQueue>("com.larkspur.agent.timers");
    // The queue lives as long as the flow; the pointer does not own it.
    timers = std::shared_ptr<quillet::platform::Executor>(ownTimers.get(), [](quillet::platform::Executor*) {});
  }
}

AgentFlow::Impl::~Impl() = default;

void AgentFlow::Impl::reportError(std::exception_ptr error) {
  for (const auto& handler : errorHandlers) {
    try {
      handler(error);
    } catch (...) {
      // An error handler's own failure has nowhere left to go.
    }
  }
}

void AgentFlow::Impl::callTextHandlers(const std::vector<TextHandler>& handlers, const std::string& text) {
  for (const auto& handler : handlers) {
    try {
      handler(text);
    } catch (...) {
      reportError(std::current_exception());
    }
  }
}

std::shared_ptr<const PhraseMatcher> AgentFlow::Impl::matcher() const {
  std::lock_guard<std::mutex> hold(lock);
  return currentMatcher;
}

void AgentFlow::Impl::speak(const std::string& text) {
  if (speakOverride) {
    speakOverride(text);
    return;
  }
  std::shared_ptr<TextToSpeech> synthesizer;
  {
    std::lock_guard<std::mutex> hold(lock);
    synthesizer = tts;
  }
  if (synthesizer) {
    synthesizer->say(text);
    return;
  }
  std::printf("[AgentFlow] %s\n", text.c_str());
  std::fflush(stdout);
}

// The microphone stays muted while anything is said, so the flow does not hear itself. A
// microphone that does not drive the flow (before load(), after close()) is left alone.
void AgentFlow::Impl::setSpeaking(bool on) {
  std::lock_guard<std::mutex> hold(lock);
  speaking += on ? 1 : -1;
  if (mic && micLive && speaking == (on ? 1 : 0)) mic->mute(on);
}

void AgentFlow::Impl::say(const std::string& text) {
  if (text.empty()) return;
  callTextHandlers(saidHandlers, text);
  setSpeaking(true);
  try {
    speak(text);
  } catch (...) {
    setSpeaking(false);
    throw;
  }
  setSpeaking(false);
}

// A reply streams whenever there is a synthesizer. Without one the pieces are collected and
// said as one text, through the speaking callback when there is one.
void AgentFlow::Impl::sayStream(const std::function<void(const TextSink&)>& body) {
  std::shared_ptr<TextToSpeech> synthesizer;
  {
    std::lock_guard<std::mutex> hold(lock);
    synthesizer = tts;
  }
  if (synthesizer) {
    streamThrough(*synthesizer, body);
    return;
  }
  std::string pieces;
  body([&](const std::string& piece) { pieces += piece; });
  say(trimmedText(pieces));
}

// Pieces go to the synthesizer as they come; a player thread plays its chunks meanwhile.
// The reply is one turn of the synthesizer: a stop() of it ends the whole reply, and the
// player delivers no more chunks. The said handlers hear the whole reply once it has been
// spoken.
void AgentFlow::Impl::streamThrough(TextToSpeech& synthesizer, const std::function<void(const TextSink&)>& body) {
  std::mutex piecesLock;
  std::string pieces;
  setSpeaking(true);
  const TextToSpeech::Turn turn = synthesizer.beginTurn();
  std::exception_ptr failure;
  std::unique_ptr<TtsChunkSequence> chunks;
  std::once_flag chunksEnded;  // the player and a failing body may both end the sequence
  try {
    chunks = synthesizer.chunks();
  } catch (...) {
    failure = std::current_exception();
  }
  std::exception_ptr playbackFailure;
  std::thread player;
  if (chunks) {
    player = std::thread([&] {
      try {
        while (std::optional<TtsChunk> chunk = chunks->next()) {
          if (chunk->samples.empty() || chunk->sampleRateHz <= 0) continue;
          if (!synthesizer.play(*chunk, turn)) {
            std::call_once(chunksEnded, [&] { chunks->cancel(); });
            break;
          }
        }
      } catch (...) {
        playbackFailure = std::current_exception();
      }
    });
    try {
      body([&](const std::string& piece) {
        {
          std::lock_guard<std::mutex> hold(piecesLock);
          pieces += piece;
        }
        try {
          synthesizer.pushText(piece);
        } catch (...) {
          // A piece the synthesizer refuses is not spoken; the reply goes on.
        }
      });
      synthesizer.endInput();
    } catch (...) {
      failure = std::current_exception();
      std::call_once(chunksEnded, [&] { chunks->cancel(); });  // the player stops after what it has
    }
    player.join();
    if (!failure) failure = playbackFailure;
  }
  // A sequence stopped early cancels its reply itself. Text the body pushed after a failed
  // chunk had ended the sequence began a reply that nobody delivers: it goes here.
  try {
    synthesizer.cancelStream();
  } catch (...) {
  }
  chunks.reset();
  setSpeaking(false);
  std::string text;
  {
    std::lock_guard<std::mutex> hold(piecesLock);
    text = trimmedText(pieces);
  }
  if (!text.empty()) callTextHandlers(saidHandlers, text);
  if (failure) std::rethrow_exception(failure);
}

void AgentFlow::Impl::onMicrophoneLine(const MicTranscriber* source, const std::string& text) {
  std::lock_guard<std::mutex> hold(lock);
  if (speaking > 0) return;  // said while speaking: the flow's own voice
  // A microphone keeps its listener after close() or after another took its place; only the
  // flow's current microphone, while loaded, drives it.
  if (closing || !micQueue || !micLive || mic.get() != source) return;
  micQueue->post([weak = weak_from_this(), text] {
    if (auto self = weak.lock()) self->handleUtterance(text);
  });
}

// A listener can't be taken off a microphone reliably (one added before the microphone has a
// stream stays pending), so each microphone gets one for good, however often load() runs.
void AgentFlow::Impl::attachMicrophone(const std::shared_ptr<MicTranscriber>& microphone) {
  bool listened;
  {
    std::lock_guard<std::mutex> hold(lock);
    if (!micQueue) micQueue = std::make_unique<quillet::platform::SerialQueue>("com.larkspur.agent.lines");
    std::erase_if(attachedMics, [](const std::weak_ptr<MicTranscriber>& m) { return m.expired(); });
    // Compared by owner, without lock(): a copy made here could end up destroying a microphone
    // under the lock its listener takes.
    listened = std::any_of(attachedMics.begin(), attachedMics.end(), [&](const std::weak_ptr<MicTranscriber>& m) {
      return !m.owner_before(microphone) && !microphone.owner_before(m);
    });
    if (!listened) attachedMics.push_back(microphone);
    micLive = true;
    if (speaking > 0) microphone->mute(true);  // loaded while a say goes on
  }
  if (listened) return;
  // Outside the lock: the microphone adds the listener on its audio queue and waits for it,
  // while its listeners may be waiting for the lock.
  microphone->onLine([weak = weak_from_this(), source = microphone.get()](const TranscriptLine& line) {
    if (auto self = weak.lock()) self->onMicrophoneLine(source, line.text);
  });
}

void AgentFlow::Impl::load(std::stop_token stop) {
  DownloadProgressHandler progress;
  if (progressHandler) progress = [handler = progressHandler](const DownloadProgress& p) { p.report(handler); };

  bool needsSynthesizer;
  bool needsEmbedding;
  std::shared_ptr<MicTranscriber> microphone;
  {
    std::lock_guard<std::mutex> hold(lock);
    needsSynthesizer = wantsSpeech && !tts && !speakOverride;
    needsEmbedding = !embedding;
    microphone = mic;
  }
  const bool loadsMicrophone = wantsMicrophone && !microphone;

  if (needsSynthesizer) {
    auto synthesizer = std::make_shared<TextToSpeech>();
    synthesizer->language(languageCode);
    if (voiceId) synthesizer->voice(*voiceId);
    if (modelDirectory) synthesizer->modelsFrom(*modelDirectory);
    if (progressHandler) synthesizer->onProgress(progressHandler);
    synthesizer->load(stop);
    std::lock_guard<std::mutex> hold(lock);
    tts = std::move(synthesizer);
    ownsTts = true;
  }

  if (needsEmbedding) {
    // Without a folder the model goes to its folder in the default cache.
    std::optional<std::filesystem::path> folder = modelDirectory;
    if (modelDirectory && (wantsMicrophone || microphone)) {
      // A recognition set, the flow's own or a given microphone's, lies in that folder with a
      // tokenizer.bin of its own: the embedding model keeps to its own subfolder.
      folder = ModelCache::directory(ModelSpec::embedding(kEmbeddingModelName, kEmbeddingVariant), *modelDirectory);
    }
    auto model = EmbeddingModel::load(kEmbeddingModelName, EmbeddingModelArch::gemma300m, kEmbeddingVariant, folder,
                                      AssetDownloader(), progress, stop);
    std::lock_guard<std::mutex> hold(lock);
    embedding = model;
    currentMatcher = std::make_shared<PhraseMatcher>(model);
  }

  if (loadsMicrophone) {
    auto made = MicTranscriber::create(16000, 1, 1024);
    made->language(languageCode).modelArch(arch);
    if (modelDirectory) made->modelsFrom(*modelDirectory);
    if (progressHandler) made->onProgress(progressHandler);
    made->load(stop);
    {
      std::lock_guard<std::mutex> hold(lock);
      mic = made;
      ownsMic = true;
    }
    microphone = made;
  }
  if (microphone) attachMicrophone(microphone);
}

// Components the caller gave stay for the next load(); a given microphone stops driving the
// flow and is unmuted, even while a say goes on.
void AgentFlow::Impl::close() {
  std::shared_ptr<MicTranscriber> microphone;
  std::shared_ptr<TextToSpeech> synthesizer;
  std::shared_ptr<EmbeddingModel> model;
  {
    std::lock_guard<std::mutex> hold(lock);
    micLive = false;
    if (ownsMic) {
      microphone = std::move(mic);
      mic.reset();
    } else if (mic && speaking > 0) {
      mic->mute(false);
    }
    if (ownsTts) {
      synthesizer = std::move(tts);
      tts.reset();
    }
    model = std::move(embedding);
    embedding.reset();
    currentMatcher = std::make_shared<PhraseMatcher>();
  }
  if (microphone) microphone->close();
  if (synthesizer) synthesizer->close();
  if (model) model->close();
}

// ---- The public face.

AgentFlow::AgentFlow(std::shared_ptr<quillet::platform::Executor> timers)
    : impl_(std::make_shared<Impl>(std::move(timers))) {
  // The two built-in global phrases act only while a dialog is active or a question waits.
  always("cancel", [](Dialog&) { throw DialogCancelled(); });
  always("start over", [](Dialog&) { throw DialogRestart(); });
  impl_->flowScopedGlobals = {"cancel", "start over"};
}

AgentFlow::~AgentFlow() { impl_->shutdown(); }

AgentFlow& AgentFlow::language(std::string code) {
  impl_->languageCode = std::move(code);
  return *this;
}

AgentFlow& AgentFlow::modelArch(ModelArch arch) {
  impl_->arch = arch;
  return *this;
}

AgentFlow& AgentFlow::voice(std::string voiceId) {
  impl_->voiceId = std::move(voiceId);
  return *this;
}

AgentFlow& AgentFlow::modelsFrom(std::filesystem::path folder) {
  impl_->modelDirectory = std::move(folder);
  return *this;
}

AgentFlow& AgentFlow::microphone(bool wanted) {
  impl_->wantsMicrophone = wanted;
  return *this;
}

AgentFlow& AgentFlow::speech(bool wanted) {
  impl_->wantsSpeech = wanted;
  return *this;
}

AgentFlow& AgentFlow::triggerThreshold(float threshold) {
  impl_->threshold = threshold;
  return *this;
}

AgentFlow& AgentFlow::onProgress(std::function<void(double, const std::string&)> handler) {
  impl_->progressHandler = std::move(handler);
  return *this;
}

AgentFlow& AgentFlow::onHeard(TextHandler handler) {
  impl_->heardHandlers.push_back(std::move(handler));
  return *this;
}

AgentFlow& AgentFlow::onSaid(TextHandler handler) {
  impl_->saidHandlers.push_back(std::move(handler));
  return *this;
}

AgentFlow& AgentFlow::onError(std::function<void(std::exception_ptr)> handler) {
  impl_->errorHandlers.push_back(std::move(handler));
  return *this;
}

AgentFlow& AgentFlow::speakWith(TextHandler speak) {
  impl_->speakOverride = std::move(speak);
  return *this;
}

AgentFlow& AgentFlow::otherwise(TextHandler handler) {
  impl_->unmatchedHandlers.push_back(std::move(handler));
  return *this;
}

AgentFlow& AgentFlow::listenFor(const std::string& phrase, DialogHandler handler) {
  if (!impl_->flows.count(phrase)) impl_->flowOrder.push_back(phrase);
  impl_->flows[phrase] = std::move(handler);
  return *this;
}

AgentFlow& AgentFlow::always(const std::string& phrase, DialogHandler handler) {
  if (!impl_->globals.count(phrase)) impl_->globalOrder.push_back(phrase);
  impl_->globals[phrase] = std::move(handler);
  impl_->flowScopedGlobals.erase(phrase);
  return *this;
}

AgentFlow& AgentFlow::useTextToSpeech(std::shared_ptr<TextToSpeech> tts) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->tts = std::move(tts);
  impl_->ownsTts = false;
  return *this;
}

AgentFlow& AgentFlow::useMicTranscriber(std::shared_ptr<MicTranscriber> mic) {
  std::lock_guard<std::mutex> hold(impl_->lock);
  impl_->mic = std::move(mic);
  impl_->ownsMic = false;
  return *this;
}

// The calls that run handlers hold the inside of the flow themselves: a handler may destroy
// the flow, and the call still has to finish on it.

void AgentFlow::load(std::stop_token stop) {
  const std::shared_ptr<Impl> impl = impl_;
  impl->load(std::move(stop));
}

void AgentFlow::handleUtterance(const std::string& text) {
  const std::shared_ptr<Impl> impl = impl_;
  impl->handleUtterance(text);
}

void AgentFlow::startListening() {
  std::shared_ptr<MicTranscriber> mic;
  {
    std::lock_guard<std::mutex> hold(impl_->lock);
    mic = impl_->mic;
  }
  if (!mic) throw LarkspurError::custom("No microphone. Call load() first, or use handleUtterance() for text input.", -1);
  mic->start();
}

void AgentFlow::stopListening() {
  std::shared_ptr<MicTranscriber> mic;
  {
    std::lock_guard<std::mutex> hold(impl_->lock);
    mic = impl_->mic;
  }
  if (mic) mic->stop();
}

void AgentFlow::say(const std::string& text) {
  const std::shared_ptr<Impl> impl = impl_;
  impl->say(text);
}

void AgentFlow::sayStream(const std::function<void(const TextSink&)>& body) {
  const std::shared_ptr<Impl> impl = impl_;
  impl->sayStream(body);
}

bool AgentFlow::isActive() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->activeDialog != nullptr;
}

std::optional<std::string> AgentFlow::activeTrigger() const {
  std::lock_guard<std::mutex> hold(impl_->lock);
  return impl_->activeTriggerPhrase;
}

bool AgentFlow::cancel() {
  const std::shared_ptr<Impl> impl = impl_;
  return impl->cancel();
}

void AgentFlow::close() { impl_->close(); }

}  // namespace larkspur::voice
