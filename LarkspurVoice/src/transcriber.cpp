/*
 * Binds one native transcriber handle to the shared API object through which the core is called.
 * One-shot transcription, key terms and context go straight to the core with that handle. Live
 * audio goes through streams instead: createStream() makes independent ones, while start(),
 * addAudio(), the listener calls and their like share one default stream, made on first use and
 * kept in defaultStream_.
 */
#include "larkspur/voice/transcriber.h"

namespace larkspur::voice {

Transcriber::Transcriber(std::shared_ptr<const LarkspurAPI> api, int32_t handle, std::string modelPath, ModelArch modelArch)
    : api_(std::move(api)), handle_(handle), modelPath_(std::move(modelPath)), modelArch_(modelArch) {}

std::shared_ptr<Transcriber> Transcriber::create(const std::string& modelPath, ModelArch modelArch,
                                                 const std::optional<std::vector<TranscriberOption>>& options,
                                                 const std::optional<std::string>& spellingModelPath,
                                                 std::shared_ptr<const LarkspurAPI> api) {
  std::vector<TranscriberOption> all = options.value_or(std::vector<TranscriberOption>{});
  // The spelling model travels as an ordinary option, appended after the caller's own. An empty
  // path counts as none.
  if (spellingModelPath && !spellingModelPath->empty()) all.push_back({"spelling_model_path", *spellingModelPath});
  const int32_t handle = api->loadTranscriber(modelPath, modelArch, all, larkspurHeaderVersion);
  // The object must be owned by a shared_ptr from the start, because createStream() calls
  // shared_from_this().
  return std::shared_ptr<Transcriber>(new Transcriber(std::move(api), handle, modelPath, modelArch));
}

Transcriber::~Transcriber() {
  // An exception that escaped a destructor would terminate the program, so a failure to free is
  // swallowed.
  try {
    api_->freeTranscriber(handle_);
  } catch (...) {
  }
  defaultStream_.reset();
}

void Transcriber::close() {
  try {
    api_->freeTranscriber(handle_);
  } catch (...) {
  }
}

Transcript Transcriber::transcribeWithoutStreaming(const std::vector<float>& audio, int32_t sampleRate, uint32_t flags) {
  transcript_t* record = nullptr;
  // The status is checked before the record is read, so a failed call throws instead of yielding
  // lines.
  checkError(api_->transcribeWithoutStreaming(handle_, audio.data(), audio.size(), sampleRate, flags, &record));
  return Transcript{LarkspurAPI::lines(record)};
}

int32_t Transcriber::getVersion() const { return api_->version(); }

std::shared_ptr<Stream> Transcriber::createStream(double updateInterval, uint32_t flags, uint32_t transcribeFlags) {
  const int32_t stream = api_->createStream(handle_, flags);
  // The returned value is both stream handle and status, so it is checked before a Stream is built
  // around it.
  checkError(stream);
  return std::shared_ptr<Stream>(new Stream(shared_from_this(), api_, handle_, stream, updateInterval, transcribeFlags));
}

void Transcriber::setKeyterms(const std::vector<std::string>& keyterms) {
  // All terms are checked before any is sent, so one bad term leaves the core's list as it was.
  for (const std::string& term : keyterms) {
    if (term.find(',') != std::string::npos)
      throw LarkspurError::custom("Key terms cannot contain commas, which separate them: " + term, -3);
  }
  std::string joined;
  // For example, "alpha" and "beta" become "alpha,beta"; an empty list sends an empty string.
  for (size_t i = 0; i < keyterms.size(); ++i) joined += (i > 0 ? "," : "") + keyterms[i];
  api_->setKeyterms(handle_, joined);
}

void Transcriber::setContext(const std::string& context, int32_t maxTerms) { api_->setContext(handle_, context, maxTerms); }

std::shared_ptr<Stream> Transcriber::getDefaultStream() {
  if (defaultStream_) return defaultStream_;
  // Starting at -1 gives a call that throws and one that returns a negative handle the same error
  // below. defaultStream_ stays empty then, so the next call tries again.
  int32_t stream = -1;
  try {
    stream = api_->createStream(handle_, 0);
  } catch (...) {
  }
  if (stream < 0) throw LarkspurError::custom("Failed to create default stream", -1);
  // The default stream does not own its transcriber: the two would otherwise keep each
  // other alive.
  defaultStream_ = std::shared_ptr<Stream>(new Stream(nullptr, api_, handle_, stream, 0.5, 0));
  return defaultStream_;
}

// Each of these forwarders makes the default stream if there is none, so even stop() or a listener
// removal can create it, or throw when that fails.
void Transcriber::start() { getDefaultStream()->start(); }
void Transcriber::stop() { getDefaultStream()->stop(); }
void Transcriber::addAudio(const std::vector<float>& samples, int32_t sampleRate) {
  getDefaultStream()->addAudio(samples, sampleRate);
}
Transcript Transcriber::updateTranscription() { return getDefaultStream()->updateTranscription(0); }
void Transcriber::addListener(TranscriptEventHandler handler) { getDefaultStream()->addListener(std::move(handler)); }
void Transcriber::addListener(std::shared_ptr<TranscriptEventListener> listener) {
  getDefaultStream()->addListener(std::move(listener));
}
void Transcriber::removeListener(const TranscriptEventHandler& handler) { getDefaultStream()->removeListener(handler); }
void Transcriber::removeListener(const std::shared_ptr<TranscriptEventListener>& listener) {
  getDefaultStream()->removeListener(listener);
}
void Transcriber::removeAllListeners() { getDefaultStream()->removeAllListeners(); }

}  // namespace larkspur::voice
