#include "quillet/phrase_segmenter.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quillet {
namespace {

constexpr std::size_t kFrame = PhraseSegmenter::kFrame;
constexpr std::size_t kPrerollFrames = 10;
constexpr int kMinVoicedFrames = 20;    // 0.6 s of speech
constexpr int kTrailingSilence = 7;     // frames of silence kept at a phrase's end
constexpr std::size_t kMaxFrames = 1000;  // 30 s

double framesToSeconds(std::int64_t frames) {
  return static_cast<double>(frames) * static_cast<double>(kFrame) / 16000.0;
}

// Root mean square in 32-bit floats, squares summed in sample order.
float frameRms(const float* samples, std::size_t count) {
  float sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += samples[i] * samples[i];
  return std::sqrt(sum / static_cast<float>(count));
}

}  // namespace

PhraseSegmenter::PhraseSegmenter(std::function<void(SpeechPhrase)> onPhrase)
    : onPhrase_(std::move(onPhrase)) {
  pending_.reserve(kFrame);
}

void PhraseSegmenter::push(const float* samples, std::size_t count) {
  std::size_t used = 0;
  if (!pending_.empty()) {
    const std::size_t take = std::min(kFrame - pending_.size(), count);
    pending_.insert(pending_.end(), samples, samples + take);
    used = take;
    if (pending_.size() < kFrame) return;
    processFrame(pending_.data());
    pending_.clear();
  }
  // Whole frames straight from the caller's buffer; only the remainder is copied.
  while (count - used >= kFrame) {
    processFrame(samples + used);
    used += kFrame;
  }
  pending_.insert(pending_.end(), samples + used, samples + count);
}

void PhraseSegmenter::flush() {
  if (!pending_.empty()) {
    pending_.resize(kFrame, 0.0f);
    Frame frame;
    frame.swap(pending_);
    pending_.reserve(kFrame);
    processFrame(frame.data());
  }
  if (speech_) close();
}

double PhraseSegmenter::seconds() const {
  return (static_cast<double>(frameIndex_) * static_cast<double>(kFrame) +
          static_cast<double>(pending_.size())) /
         16000.0;
}

void PhraseSegmenter::processFrame(const float* frame) {
  const float rms = frameRms(frame, kFrame);
  const float threshold = 3.2f * noiseFloor_;
  const bool isSpeech = threshold >= 0.01f ? rms > threshold : rms > 0.01f;
  if (!isSpeech) noiseFloor_ = std::min(rms, 0.05f) * 0.005f + noiseFloor_ * 0.995f;

  if (speech_) {
    speech_->frames.emplace_back(frame, frame + kFrame);
    if (isSpeech) {
      ++speech_->voiced;
      speech_->silentRun = 0;
    } else {
      ++speech_->silentRun;
    }
    const double length = framesToSeconds(static_cast<std::int64_t>(speech_->frames.size()));
    if ((speech_->silentRun > 9 && length >= 15) || (speech_->silentRun > 26 && length < 15) ||
        length >= 30) {
      close();
    }
  } else {
    if (preroll_.size() >= kPrerollFrames) preroll_.erase(preroll_.begin());
    preroll_.emplace_back(frame, frame + kFrame);
    if (isSpeech) {
      Speech speech;
      speech.startFrame = frameIndex_ - static_cast<std::int64_t>(preroll_.size() - 1);
      speech.frames = std::move(preroll_);
      speech.frames.reserve(kMaxFrames);
      speech.voiced = 1;
      preroll_.clear();
      speech_ = std::move(speech);
    }
  }
  ++frameIndex_;
}

void PhraseSegmenter::close() {
  Speech speech = std::move(*speech_);
  speech_.reset();
  if (speech.voiced < kMinVoicedFrames) return;
  const std::size_t drop = static_cast<std::size_t>(std::max(speech.silentRun - kTrailingSilence, 0));
  const std::size_t keep = std::max<std::size_t>(
      speech.frames.size() > drop ? speech.frames.size() - drop : 0, 1);
  SpeechPhrase phrase;
  phrase.samples.reserve(keep * kFrame);
  for (std::size_t i = 0; i < keep && i < speech.frames.size(); ++i) {
    phrase.samples.insert(phrase.samples.end(), speech.frames[i].begin(), speech.frames[i].end());
  }
  phrase.start = framesToSeconds(std::max<std::int64_t>(speech.startFrame, 0));
  if (onPhrase_) onPhrase_(std::move(phrase));
}

}  // namespace quillet
