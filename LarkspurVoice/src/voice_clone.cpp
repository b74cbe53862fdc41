/*
 * Gathers audio until the extraction finds a clip of speech in it, then holds that clip until
 * reset. Samples come in through addAudio, called directly or from the capture queue; after a
 * quarter second of new input searchForClip copies the recording, runs the extraction without
 * lock_ and stores the outcome. fromMicrophone starts a capture, polls until there is a clip or
 * time runs out, and stops the capture again. lock_ guards the recording, the results and the
 * handlers, while micLock_ guards which capture is running.
 */
#include "larkspur/voice/voice_clone.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "larkspur/voice/asset_downloader.h"
#include "larkspur/voice/mic_transcriber.h"

namespace larkspur::voice {

using namespace std::chrono_literals;
using quillet::platform::AudioBuffer;
using quillet::platform::AudioFormat;
using quillet::platform::SerialQueue;
using quillet::platform::Status;

namespace {
// fromMicrophone sleeps this long between looks, so it may notice a clip, a stop request or its
// limit that much late.
constexpr auto kPoll = 50ms;
constexpr double kLongestKeptSeconds = 3600;  // the core refuses longer recordings
}  // namespace

// One running microphone capture. Its blocks arrive on `queue`, where the first channel
// is gathered into blocks of microphoneBlockFrames.
struct VoiceClone::Capture {
  std::unique_ptr<quillet::platform::MicrophoneBackend> backend;
  std::unique_ptr<SerialQueue> queue;
  std::vector<float> block;  // touched on `queue` only
  ~Capture() { queue.reset(); }  // its last blocks still use `block`
};

VoiceClone::VoiceClone(HandleProvider handles, float clipDurationSeconds, float minimumSpeechSeconds,
                       std::shared_ptr<const LarkspurAPI> api)
    : handles_(std::move(handles)),
      clipDurationSeconds_(clipDurationSeconds),
      minimumSpeechSeconds_(minimumSpeechSeconds),
      api_(std::move(api)),
      pacing_(Pacing::real()) {}

std::shared_ptr<VoiceClone> VoiceClone::create(HandleProvider handles, float clipDurationSeconds,
                                               float minimumSpeechSeconds, std::shared_ptr<const LarkspurAPI> api) {
  return std::shared_ptr<VoiceClone>(
      new VoiceClone(std::move(handles), clipDurationSeconds, minimumSpeechSeconds, std::move(api)));
}

std::shared_ptr<VoiceClone> VoiceClone::create(int32_t ttsHandle, float clipDurationSeconds,
                                               float minimumSpeechSeconds, std::shared_ptr<const LarkspurAPI> api) {
  HandleProvider fixed = [ttsHandle](const std::function<void(int32_t)>& use) { use(ttsHandle); };
  return create(std::move(fixed), clipDurationSeconds, minimumSpeechSeconds, std::move(api));
}

int32_t VoiceClone::ttsHandle() const {
  // Stays -1 if the provider returns without calling back.
  int32_t now = -1;
  handles_([&](int32_t handle) { now = handle; });
  return now;
}

// Can run on the capture queue itself, when the block handler held the last reference;
// stopMicrophone allows for that.
VoiceClone::~VoiceClone() { stopMicrophone(); }

VoiceClone& VoiceClone::onReady(std::function<void()> handler) {
  {
    std::lock_guard lock(lock_);
    // Looking for the clip and storing the handler under one lock leaves no gap in which a clip
    // could arrive unnoticed. With a clip present the handler runs on the caller's thread, after
    // the lock is released.
    if (!clip_) {
      readyHandlers_.push_back(std::move(handler));
      return *this;
    }
  }
  handler();
  return *this;
}

VoiceClone& VoiceClone::onProgress(std::function<void(double, double)> handler) {
  std::lock_guard lock(lock_);
  progressHandlers_.push_back(std::move(handler));
  return *this;
}

VoiceClone& VoiceClone::microphone(MicrophoneFactory factory) {
  std::lock_guard lock(lock_);
  microphoneFactory_ = std::move(factory);
  return *this;
}

VoiceClone& VoiceClone::pacing(Pacing pacing) {
  std::lock_guard lock(lock_);
  pacing_ = std::move(pacing);
  return *this;
}

bool VoiceClone::isReady() const {
  std::lock_guard lock(lock_);
  return clip_.has_value();
}

double VoiceClone::speechSeconds() const {
  std::lock_guard lock(lock_);
  return speech_;
}

double VoiceClone::recordedSeconds() const {
  std::lock_guard lock(lock_);
  // recordedSamples_ also counts what recording_ has since dropped, so 45 s of input reads as 45
  // even when less is kept.
  return double(recordedSamples_) / recordingSampleRate_;
}

std::optional<std::vector<float>> VoiceClone::audio() const {
  std::lock_guard lock(lock_);
  return clip_;
}

std::optional<std::string> VoiceClone::transcript() const {
  std::lock_guard lock(lock_);
  return clipTranscript_;
}

// Handlers, sample rate and a running capture stay as they are, so audio that still arrives begins
// a new recording.
void VoiceClone::reset() {
  std::lock_guard lock(lock_);
  recording_.clear();
  recordedSamples_ = 0;
  samplesSinceSearch_ = 0;
  clip_.reset();
  clipTranscript_.reset();
  speech_ = 0;
  lastError_ = nullptr;
}

void VoiceClone::addAudio(const std::vector<float>& samples, int32_t sampleRate) {
  bool search = false;
  {
    std::lock_guard lock(lock_);
    if (clip_ || samples.empty() || sampleRate <= 0) return;
    // Samples of two rates cannot share one buffer. After 7000 samples at 16000 Hz, 12000 at 48000
    // Hz leave a recording of 0.25 s.
    if (sampleRate != recordingSampleRate_) {
      recording_.clear();
      recordedSamples_ = 0;
      recordingSampleRate_ = sampleRate;
      samplesSinceSearch_ = 0;
    }
    recording_.insert(recording_.end(), samples.begin(), samples.end());
    recordedSamples_ += samples.size();
    samplesSinceSearch_ += static_cast<int64_t>(samples.size());
    // Only the most recent stretch is searched: long enough for two clips, so the window
    // that qualifies after any quarter second is still inside it.
    const double keep = std::min(kLongestKeptSeconds, std::max(keptSeconds, 2.0 * clipDurationSeconds_));
    // A 20 s clip at 16000 Hz keeps 40 s, or 640000 samples. The one-hour cap takes over for clips
    // longer than half an hour.
    const auto kept = static_cast<size_t>(keep * sampleRate);
    if (recording_.size() > kept) recording_.erase(recording_.begin(), recording_.end() - kept);
    // The count restarts at zero without carrying the excess over, so one block of several seconds
    // causes a single search.
    if (samplesSinceSearch_ >= 0.25 * sampleRate) {
      samplesSinceSearch_ = 0;
      search = true;
    }
  }
  if (search) searchForClip(false);
}

// A final search passes a minimum of 0 in place of the configured one, so that a recording at its
// limit may still give a clip with little speech.
void VoiceClone::searchForClip(bool final) {
  std::vector<float> copy;
  int32_t rate;
  double recorded;
  {
    std::lock_guard lock(lock_);
    if (clip_ || recording_.empty()) return;  // nothing recorded: nothing to search
    // Working on a copy lets addAudio go on appending while the extraction reads. The length is
    // taken at the same moment, so progress reports what was searched.
    copy = recording_;
    rate = recordingSampleRate_;
    recorded = double(recordedSamples_) / rate;
  }
  SpeechClip result;
  try {
    // The synthesizer of this moment: the one there was at the start may have been replaced.
    handles_([&](int32_t handle) {
      result = api_->extractSpeechClip(copy, rate, handle, clipDurationSeconds_, final ? 0.0 : minimumSpeechSeconds_);
    });
  } catch (...) {
    // Stored instead of thrown, as the caller may be the capture queue. fromMicrophone rethrows it
    // if no clip turns up, and the next extraction that succeeds clears it.
    std::lock_guard lock(lock_);
    lastError_ = std::current_exception();
    return;
  }
  std::vector<std::function<void()>> ready;
  std::vector<std::function<void(double, double)>> progress;
  {
    std::lock_guard lock(lock_);
    lastError_ = nullptr;
    speech_ = result.speechSeconds;
    // A find without samples counts as no find, so clip_ never holds an empty vector.
    if (result.found && !result.samples.empty()) {
      clip_ = std::move(result.samples);
      clipTranscript_ = result.transcript.empty() ? std::nullopt : std::optional<std::string>(result.transcript);
      ready.swap(readyHandlers_);
    }
    // Copied, so progress handlers hear of later searches too, whereas ready handlers are moved
    // out and run once.
    progress = progressHandlers_;
  }
  for (auto& handler : progress) handler(recorded, result.speechSeconds);
  for (auto& handler : ready) handler();
}

std::vector<float> VoiceClone::fromMicrophone(double maxSeconds, std::stop_token stop) {
  // NaN has to be refused here: comparisons with it are false, so the loop below would never reach
  // its limit.
  if (!std::isfinite(maxSeconds) || maxSeconds < 0)
    throw LarkspurError::custom("The recording limit must be a finite number of seconds, 0 or more.", -1);
  requireMicrophonePermission();
  startMicrophone();
  Pacing pacing;
  {
    std::lock_guard lock(lock_);
    pacing = pacing_;
  }
  const auto started = pacing.now();
  while (!isReady()) {
    // Tested before the stop request, so a limit of 0 goes straight to the final search.
    if (std::chrono::duration<double>(pacing.now() - started).count() >= maxSeconds) {
      searchForClip(true);
      break;
    }
    if (stop.stop_requested()) {
      // The capture belongs to the object, not to this call, so it is ended before the exception
      // leaves.
      stopMicrophone();
      throw CancellationError();
    }
    pacing.sleep(kPoll);
  }
  std::optional<std::vector<float>> clip;
  std::exception_ptr failure;
  {
    std::lock_guard lock(lock_);
    clip = clip_;
    failure = lastError_;
  }
  stopMicrophone();
  if (clip) return std::move(*clip);
  // A failing extraction (a closed synthesizer, say) is what ended the search: report it.
  if (failure) std::rethrow_exception(failure);
  char seconds[64];
  // Rounded down: 2.7 reads as 2, where the format alone would print 3. snprintf cuts the digits
  // of a huge limit to the buffer.
  std::snprintf(seconds, sizeof seconds, "%.0f", std::floor(maxSeconds));
  throw LarkspurError::custom(
      std::string("No speech detected in ") + seconds + "s of recording. Try again somewhere quieter.", -1);
}

void VoiceClone::cancel() { stopMicrophone(); }

void VoiceClone::startMicrophone() {
  // Held throughout, so that two callers cannot both open a microphone. lock_ is taken inside it;
  // taking them in the reverse order elsewhere could deadlock.
  std::lock_guard micLock(micLock_);
  if (capture_) return;
  MicrophoneFactory factory;
  {
    std::lock_guard lock(lock_);
    factory = microphoneFactory_;
  }
  auto capture = std::make_shared<Capture>();
  capture->backend = factory ? factory() : quillet::platform::makePulseMicrophone();
  AudioFormat format;
  if (Status opened = capture->backend->open(&format); !opened.ok()) throw LarkspurError::custom(opened.message(), -1);
  capture->queue = std::make_unique<SerialQueue>("com.quillet.larkspur.VoiceClone.capture");
  const auto rate = static_cast<int32_t>(format.sampleRate);
  // A strong reference in the handler would keep this object alive while recording, and the
  // destructor that stops the capture would not run.
  std::weak_ptr<VoiceClone> weak = weak_from_this();
  Capture* raw = capture.get();
  const Status started = capture->backend->startIO(*capture->queue, [weak, raw, rate](const std::vector<AudioBuffer>& buffers) {
    for (const AudioBuffer& buffer : buffers) {
      if (buffer.data == nullptr || buffer.channels == 0) continue;
      // 8000 bytes of stereo floats are 2000 samples, or 1000 frames.
      const size_t frames = buffer.bytes / sizeof(float) / buffer.channels;
      for (size_t i = 0; i < frames; ++i) raw->block.push_back(buffer.data[i * buffer.channels]);
    }
    // A remainder waits for the next delivery: with blocks of 4096, 9000 frames give two and leave
    // 808.
    while (raw->block.size() >= microphoneBlockFrames) {
      std::vector<float> block(raw->block.begin(), raw->block.begin() + microphoneBlockFrames);
      raw->block.erase(raw->block.begin(), raw->block.begin() + microphoneBlockFrames);
      const std::shared_ptr<VoiceClone> self = weak.lock();
      if (!self) return;
      self->addAudio(block, rate);
    }
  });
  if (!started.ok()) {
    // This capture has not reached capture_, so stopMicrophone could not close it later.
    capture->backend->close();
    if (started.code() == Status::Code::kPermissionDenied)
      throw LarkspurError::custom("Microphone permission denied", -1);
    throw LarkspurError::custom(started.message(), -1);
  }
  capture_ = std::move(capture);
}

void VoiceClone::stopMicrophone() {
  std::shared_ptr<Capture> capture;
  {
    std::lock_guard micLock(micLock_);
    // Moved out under the lock, so that of several stops at once just one closes the capture.
    // Waiting for the queue then happens without micLock_, which a handler on that queue needs if
    // it calls cancel.
    capture = std::move(capture_);
  }
  if (!capture) return;
  capture->backend->close();
  // Blocks already posted still run; a queue cannot join its own thread, so a stop made
  // from one of its blocks (a ready callback) lets another thread release it.
  if (capture->queue->isCurrent()) {
    std::thread([capture] {}).detach();
  } else {
    capture->queue.reset();
  }
}

}  // namespace larkspur::voice
