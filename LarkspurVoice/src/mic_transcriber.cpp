/*
 * Captures microphone audio and feeds it to a transcription stream. Blocks arrive on the capture
 * queue, where the first channel is taken out and resampled; they then wait in pendingChunks_
 * under a lock until the audio queue joins them and passes them to the stream. The transcriber,
 * the stream and the waiting listeners are touched only on the audio queue, mostly through
 * onAudioQueue(). A model must be present, through load(), use() or the create() that takes a
 * path, before start(). stop() goes the same way as the audio: microphone, capture queue, audio
 * queue.
 */
#include "larkspur/voice/mic_transcriber.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

#include "larkspur/voice/model_preparation.h"
#include "quillet/platform/resampler.h"

namespace larkspur::voice {

using quillet::platform::AudioBuffer;
using quillet::platform::AudioFormat;
using quillet::platform::SerialQueue;
using quillet::platform::Status;

// Nothing is asked here; a refusal shows up in start(), when startIO() returns kPermissionDenied.
void requireMicrophonePermission() {}

// One running capture: the input's format and the converter to the target rate. Lives on
// the capture queue; `open` turns false once stop() has taken the last blocks.
struct MicTranscriber::Capture {
  AudioFormat input;
  std::unique_ptr<quillet::platform::Resampler> resampler;  // none when the rates agree
  // The rate after conversion, in whole hertz, which goes along with each chunk.
  int32_t chunkRate = 0;
  std::atomic<bool> open{true};
};

// Two queues keep the conversion of new blocks from waiting while the stream works on earlier
// ones.
MicTranscriber::MicTranscriber(double sampleRate, uint32_t channels, uint32_t bufferSize)
    : sampleRate_(sampleRate),
      channels_(channels),
      bufferSize_(bufferSize),
      audioQueue_(std::make_unique<SerialQueue>("com.quillet.larkspur.MicTranscriber.audio")),
      captureQueue_(std::make_unique<SerialQueue>("com.quillet.larkspur.MicTranscriber.capture")) {}

std::shared_ptr<MicTranscriber> MicTranscriber::create(double sampleRate, int64_t channels, uint32_t bufferSize) {
  // The upper bound is 2^31 because start() casts the rate to int32_t; NaN and infinity are
  // refused first. A fraction is accepted and cut off in that cast.
  if (!std::isfinite(sampleRate) || sampleRate < 1 || sampleRate >= 2147483648.0)
    throw LarkspurError::invalidArgument("Unsupported sample rate: " + std::to_string(sampleRate));
  // The count comes in as 64 bits so that a negative or oversized value is refused here and can't
  // wrap when narrowed.
  if (channels < 1 || channels > int64_t(std::numeric_limits<uint32_t>::max()))
    throw LarkspurError::invalidArgument("Unsupported channel count: " + std::to_string(channels));
  // The object has to be owned by a shared_ptr, since start() and enqueue() rely on
  // weak_from_this().
  return std::shared_ptr<MicTranscriber>(new MicTranscriber(sampleRate, uint32_t(channels), bufferSize));
}

std::shared_ptr<MicTranscriber> MicTranscriber::create(const std::string& modelPath, ModelArch modelArch,
                                                       double updateInterval, double sampleRate, int64_t channels,
                                                       uint32_t bufferSize,
                                                       const std::optional<std::vector<TranscriberOption>>& options,
                                                       const std::optional<std::string>& spellingModelPath,
                                                       uint32_t transcribeFlags, std::shared_ptr<const LarkspurAPI> api) {
  auto mic = create(sampleRate, channels, bufferSize);
  mic->api_ = api;
  auto transcriber = Transcriber::create(modelPath, modelArch, options, spellingModelPath, std::move(api));
  auto stream = transcriber->createStream(updateInterval, 0, transcribeFlags);
  // Transcriber and stream are set together, so a later load() returns at once and listeners go
  // straight to the stream.
  mic->onAudioQueue([&] {
    mic->transcriber_ = std::move(transcriber);
    mic->micStream_ = std::move(stream);
  });
  return mic;
}

MicTranscriber::~MicTranscriber() {
  close();
  // The last reference may go on one of our own queues (inside a listener, or while a block
  // is converted); a queue cannot join its own thread, so another thread lets it go.
  for (auto* queue : {&audioQueue_, &captureQueue_}) {
    if ((*queue)->isCurrent()) std::thread([q = std::move(*queue)] {}).detach();
  }
}

// Runs the task on the audio queue and waits for it, so the task may use the caller's locals by
// reference. An exception is caught on the queue and thrown again in the caller, as it must not
// leave the queue's thread.
void MicTranscriber::onAudioQueue(const std::function<void()>& task) {
  std::exception_ptr error;
  quillet::platform::runAndWait(*audioQueue_, [&] {
    try {
      task();
    } catch (...) {
      error = std::current_exception();
    }
  });
  if (error) std::rethrow_exception(error);
}

// Kept for load(), which uses it only to choose the model when no folder was given.
MicTranscriber& MicTranscriber::language(std::string code) {
  languageCode_ = std::move(code);
  return *this;
}
MicTranscriber& MicTranscriber::modelArch(ModelArch arch) {
  arch_ = arch;
  return *this;
}
// With a folder set, load() takes the speech model from there and downloads none.
MicTranscriber& MicTranscriber::modelsFrom(std::filesystem::path folder) {
  modelDirectory_ = std::move(folder);
  return *this;
}
MicTranscriber& MicTranscriber::onProgress(std::function<void(double, const std::string&)> handler) {
  progressHandler_ = std::move(handler);
  return *this;
}
// Lends a transcriber: close() drops the reference but leaves it open for its owner. A stream that
// already exists is kept, so call this before the first one is made.
MicTranscriber& MicTranscriber::use(std::shared_ptr<Transcriber> transcriber) {
  onAudioQueue([&] {
    transcriber_ = std::move(transcriber);
    ownsTranscriber_ = false;
  });
  return *this;
}
// Read when the stream is created; an existing stream keeps its interval.
MicTranscriber& MicTranscriber::updateInterval(double seconds) {
  streamUpdateInterval_ = seconds;
  return *this;
}
// Adds to the options of earlier calls and replaces none, so order and duplicates are kept.
MicTranscriber& MicTranscriber::options(const std::vector<TranscriberOption>& more) {
  transcriberOptions_.insert(transcriberOptions_.end(), more.begin(), more.end());
  return *this;
}
// Each call adds one more listener, as do onText() and onError(). The handler sees completed lines
// only, not their intermediate states.
MicTranscriber& MicTranscriber::onLine(std::function<void(const TranscriptLine&)> handler) {
  addListener([handler = std::move(handler)](const TranscriptEvent& e) {
    if (e.kind() == TranscriptEventKind::lineCompleted) handler(e.line());
  });
  return *this;
}
MicTranscriber& MicTranscriber::onText(std::function<void(const std::string&)> handler) {
  addListener([handler = std::move(handler)](const TranscriptEvent& e) {
    if (e.kind() == TranscriptEventKind::lineTextChanged) handler(e.line().text);
  });
  return *this;
}
MicTranscriber& MicTranscriber::onError(std::function<void(std::exception_ptr)> handler) {
  addListener([handler = std::move(handler)](const TranscriptEvent& e) {
    // The cast relies on an event of kind error being a TranscriptError.
    if (e.kind() == TranscriptEventKind::error) handler(static_cast<const TranscriptError&>(e).error());
  });
  return *this;
}
// The factory is called on every start(), since stop() throws the microphone away.
MicTranscriber& MicTranscriber::microphone(MicrophoneFactory factory) {
  microphoneFactory_ = std::move(factory);
  return *this;
}
MicTranscriber& MicTranscriber::downloader(DownloaderFactory factory) {
  downloaderFactory_ = std::move(factory);
  return *this;
}
// Handed to the transcriber that load() creates; one that is already loaded keeps its own.
MicTranscriber& MicTranscriber::core(std::shared_ptr<const LarkspurAPI> api) {
  api_ = std::move(api);
  return *this;
}

// Creates the stream once a transcriber is there, and does nothing if there is none or the stream
// exists. It must run on the audio queue. If createStream() throws, the waiting listeners are
// still in place for the next attempt.
void MicTranscriber::ensureStream() {
  if (micStream_ || !transcriber_) return;
  auto stream = transcriber_->createStream(streamUpdateInterval_, 0, transcribeFlags_);
  // Listeners move over in the order they were added, before the stream becomes visible in
  // micStream_ and can be fed.
  for (Listener& l : pendingListeners_) {
    if (l.object) {
      stream->addListener(std::move(l.object));
    } else {
      stream->addListener(std::move(l.closure));
    }
  }
  pendingListeners_.clear();
  micStream_ = std::move(stream);
}

// Prepares model and stream. Download and model creation run on the calling thread, so the audio
// queue is free meanwhile and only the results are stored on it.
void MicTranscriber::load(std::stop_token stop) {
  bool ready = false;
  onAudioQueue([&] {
    if (!transcriber_) return;
    ensureStream();
    ready = true;
  });
  if (ready) return;

  std::unique_ptr<AssetDownloader> downloader;
  // The downloader is made on first use and then shared by both steps below. With a given folder
  // and no speaker identification none is made.
  auto fetcher = [&]() -> AssetDownloader& {
    if (!downloader) downloader = downloaderFactory_ ? downloaderFactory_() : std::make_unique<AssetDownloader>();
    return *downloader;
  };
  DownloadProgressHandler progress;
  if (progressHandler_) progress = [h = progressHandler_](const DownloadProgress& p) { p.report(h); };

  std::filesystem::path folder;
  if (modelDirectory_) {
    folder = *modelDirectory_;
  } else {
    const ModelSpec modelSpec = ModelSpec::stt(languageCode_, arch_, false, false);
    folder = ModelCache::directory(modelSpec);
    fetcher().ensureModelPresent(folder, modelSpec, progress, stop);
  }
  std::optional<std::vector<TranscriberOption>> options;
  // Without options the optional stays empty, so no list is passed at all.
  if (!transcriberOptions_.empty()) options = transcriberOptions_;
  // Speaker identification may need files of its own, even when the speech model comes from a
  // given folder.
  if (identifiesSpeakers(options)) options = optionsWithDiarization(options, fetcher(), progress, stop);
  auto transcriber = Transcriber::create(folder.string(), arch_, options, std::nullopt, api_);
  onAudioQueue([&] {
    transcriber_ = std::move(transcriber);
    ownsTranscriber_ = true;
    ensureStream();
  });
}

// Starts the stream before the microphone, so the first block finds it running. The members that
// stop() takes down are set only after the device has started, and listening_ last.
void MicTranscriber::start() {
  if (listening_) return;
  std::shared_ptr<Stream> stream;
  onAudioQueue([&] {
    ensureStream();
    stream = micStream_;
  });
  if (!stream) throw LarkspurError::custom("No model loaded. Call load() before start().", -1);
  requireMicrophonePermission();
  onAudioQueue([&] { stream->start(); });

  auto backend = microphoneFactory_ ? microphoneFactory_() : quillet::platform::makePulseMicrophone();
  auto capture = std::make_shared<Capture>();
  // open() fills in the input format, which decides whether a resampler is needed, so it has to
  // come first.
  if (Status s = backend->open(&capture->input); !s.ok()) throw LarkspurError::custom(s.message(), -1);
  // The first channel of each block feeds the stream, resampled when the rates differ.
  if (capture->input.sampleRate != sampleRate_) {
    capture->resampler = std::make_unique<quillet::platform::Resampler>(capture->input.sampleRate, sampleRate_);
    if (!capture->resampler->status().ok())
      throw LarkspurError::custom("Failed to create target audio format", -1);
  }
  capture->chunkRate = int32_t(sampleRate_);
  // The handler holds only a weak reference, so a running capture doesn't keep the transcriber
  // alive. It uses its own capture pointer because blocks may come before capture_ is set.
  std::weak_ptr<MicTranscriber> weak = weak_from_this();
  auto handler = [weak, capture](const std::vector<AudioBuffer>& buffers) {
    auto self = weak.lock();
    if (!self || !capture->open || buffers.empty() || buffers[0].data == nullptr) return;
    const AudioBuffer& b = buffers[0];
    // Samples are interleaved, and a channel count of 0 is taken as 1 to avoid dividing by zero.
    // With 2 channels, 4096 bytes are 4096 / 4 / 2 = 512 frames, read at indices 0, 2, 4 and so
    // on.
    const uint32_t stride = std::max<uint32_t>(b.channels, 1);
    const size_t frames = b.bytes / sizeof(float) / stride;
    std::vector<float> first(frames);
    for (size_t i = 0; i < frames; ++i) first[i] = b.data[i * stride];
    if (capture->resampler) {
      std::vector<float> converted;
      // Multiplies before dividing, so the ratio isn't rounded to zero: 480 frames from 48000 to
      // 16000 Hz need 160, plus 16 to spare.
      converted.reserve(frames * size_t(self->sampleRate_) / size_t(capture->input.sampleRate) + 16);
      if (Status s = capture->resampler->process(first.data(), first.size(), &converted); !s.ok()) {
        std::printf("MicTranscriber: Audio conversion error: %s\n", s.message().c_str());
        // Only this block is lost; the capture goes on.
        return;
      }
      first = std::move(converted);
    }
    if (!first.empty()) self->enqueue(std::move(first), capture->chunkRate);
  };
  const Status started = backend->startIO(*captureQueue_, handler);
  if (!started.ok()) {
    // The device was opened above and has to be closed again before the error leaves this method.
    backend->close();
    if (started.code() == Status::Code::kPermissionDenied)
      throw LarkspurError::custom("Microphone permission denied", -1);
    throw LarkspurError::custom(started.message(), -1);
  }
  backend_ = std::move(backend);
  capture_ = std::move(capture);
  listening_ = true;
}

// Called on the capture queue. Each chunk posts its own drain(); if an earlier one has already
// taken the chunk, the later one finds nothing and returns.
void MicTranscriber::enqueue(std::vector<float> samples, int32_t rate) {
  {
    std::lock_guard lock(pendingLock_);
    pendingChunks_.push_back({std::move(samples), rate});
  }
  audioQueue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->drain();
  });
}

// Takes everything that waits and feeds it in as few calls as possible. If three chunks of 160
// samples piled up during a slow addAudio(), they go in as one call of 480. It must run on the
// audio queue.
void MicTranscriber::drain() {
  std::vector<Chunk> taken;
  {
    std::lock_guard lock(pendingLock_);
    // Swapping keeps the lock short, so the capture side never waits for transcription. The new
    // list gets the same capacity to save it from growing again.
    taken.swap(pendingChunks_);
    pendingChunks_.reserve(taken.capacity());
  }
  if (taken.empty()) return;
  auto flush = [&](std::vector<float>& gathered, int32_t rate) {
    if (gathered.empty()) return;
    // Mute is looked at here and not at capture time, so chunks that are waiting when it changes
    // follow the new setting. Without a stream the samples are dropped and not counted.
    if (muted_ || !micStream_) {
      if (muted_) mutedSamples_ += gathered.size();
    } else {
      try {
        // Counted before the call, so samples whose addAudio() throws are included.
        fed_ += gathered.size();
        micStream_->addAudio(gathered, rate);
      } catch (const std::exception& e) {
        std::printf("MicTranscriber: Error adding audio to stream: %s\n", e.what());
      }
    }
    gathered.clear();
  };
  std::vector<float> gathered;
  int32_t rate = taken.front().sampleRate;
  for (Chunk& c : taken) {
    // A call to addAudio() has a single rate, so what was gathered goes out before a chunk with
    // another rate is added.
    if (c.sampleRate != rate) {
      flush(gathered, rate);
      rate = c.sampleRate;
    }
    gathered.insert(gathered.end(), c.audio.begin(), c.audio.end());
  }
  flush(gathered, rate);
}

void MicTranscriber::stop() {
  // The exchange lets one caller through; a second stop(), or one before start(), does nothing.
  if (!listening_.exchange(false)) return;
  if (backend_) backend_->close();  // no block is posted after this
  backend_.reset();
  // Blocks already posted to the capture queue are converted and handed over, with what
  // the converter still holds.
  if (auto capture = std::move(capture_)) {
    // The queue is serial, so this task runs after the blocks posted before it, and the resampler
    // is flushed when it has seen all input.
    quillet::platform::runAndWait(*captureQueue_, [&] {
      if (capture->resampler) {
        std::vector<float> rest;
        if (capture->resampler->flush(&rest).ok() && !rest.empty()) enqueue(std::move(rest), capture->chunkRate);
      }
      capture->open = false;
    });
  }
  onAudioQueue([&] {
    // Called directly, not left to the posted drains: during destruction their weak references no
    // longer lock, and the last samples would be lost. It must come before the stream is stopped.
    drain();
    if (micStream_) {
      const auto stream = micStream_;  // a listener may close us meanwhile
      stream->stop();
    }
  });
}

// May be called repeatedly, and the destructor calls it again: the pointers are moved out, so a
// second call finds them null. An error from stop() is dropped so that the rest is still released.
void MicTranscriber::close() {
  try {
    stop();
  } catch (...) {
  }
  onAudioQueue([&] {
    // The stream goes before the transcriber that made it.
    if (auto stream = std::move(micStream_)) stream->close();
    if (auto transcriber = std::move(transcriber_); transcriber && ownsTranscriber_) transcriber->close();
  });
}

// A listener has either an object or a closure. Until there is a stream it waits in the list,
// which is why handlers can be added before load().
void MicTranscriber::addPending(Listener listener) {
  onAudioQueue([&] {
    if (micStream_) {
      if (listener.object) {
        micStream_->addListener(std::move(listener.object));
      } else {
        micStream_->addListener(std::move(listener.closure));
      }
    } else {
      pendingListeners_.push_back(std::move(listener));
    }
  });
}

void MicTranscriber::addListener(TranscriptEventHandler handler) { addPending({std::move(handler), nullptr}); }
void MicTranscriber::addListener(std::shared_ptr<TranscriptEventListener> listener) {
  addPending({nullptr, std::move(listener)});
}
void MicTranscriber::removeListener(const TranscriptEventHandler& handler) {
  onAudioQueue([&] {
    if (micStream_) micStream_->removeListener(handler);
  });
}
void MicTranscriber::removeListener(const std::shared_ptr<TranscriptEventListener>& listener) {
  onAudioQueue([&] {
    if (micStream_) micStream_->removeListener(listener);
  });
}
// Clears the waiting list too, or those listeners would turn up on the next stream.
void MicTranscriber::removeAllListeners() {
  onAudioQueue([&] {
    if (micStream_) micStream_->removeAllListeners();
    pendingListeners_.clear();
  });
}

// The handler feeds the reader like an ordinary listener, so this can be called before load();
// events from before the call are not included.
TranscriptReader MicTranscriber::transcript() {
  auto [reader, handler] = TranscriptReader::make();
  addListener(std::move(handler));
  return reader;
}

// Needs a transcriber but no stream. The exception is thrown on the audio queue and reaches the
// caller through onAudioQueue(), as in setContext().
void MicTranscriber::setKeyterms(const std::vector<std::string>& keyterms) {
  onAudioQueue([&] {
    if (!transcriber_) throw LarkspurError::custom("No model loaded. Call load() before setKeyterms().", -1);
    transcriber_->setKeyterms(keyterms);
  });
}

void MicTranscriber::setContext(const std::string& context, int32_t maxTerms) {
  onAudioQueue([&] {
    if (!transcriber_) throw LarkspurError::custom("No model loaded. Call load() before setContext().", -1);
    transcriber_->setContext(context, maxTerms);
  });
}

// Null before a model is loaded and after close(). The returned pointer keeps the stream object
// alive, but close() still closes it.
std::shared_ptr<Stream> MicTranscriber::stream() {
  std::shared_ptr<Stream> s;
  onAudioQueue([&] { s = micStream_; });
  return s;
}

}  // namespace larkspur::voice
