/*
 * Cuts a stream of 16 kHz samples into phrases by the loudness of fixed-size frames. push()
 * gathers samples into whole frames, and process_frame() compares each frame's level with a
 * threshold that follows the background noise. Outside a phrase, frames go into a small ring;
 * speech opens a phrase with the ring's content, and close() trims it and hands it to the
 * callback, or drops it if it holds too little speech. The callback runs inside push() or flush(),
 * and flush() is needed at the end of a stream to get the last phrase.
 */
#include "quillet/phrase_segmenter.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>

#include "quillet/pcm_codec.h"

namespace quillet {
namespace {

constexpr std::size_t kFrame = PhraseSegmenter::kFrame;
// The count includes the frame that opens a phrase, so up to 9 earlier frames keep a soft onset.
constexpr std::size_t kPrerollFrames = 10;
constexpr std::size_t kMaxFrames = 1000;  // 30 s
constexpr int kMinVoicedFrames = 20;    // 0.6 s of speech
constexpr int kTrailingSilence = 7;     // frames of silence kept at a phrase's end

double frames_to_seconds(std::int64_t frames) {
  return static_cast<double>(frames) * static_cast<double>(kFrame) / 16000.0;
}

}  // namespace

PhraseSegmenter::PhraseSegmenter(std::function<void(SpeechPhrase)> onPhrase)
    : on_phrase_(std::move(onPhrase)), preroll_(kPrerollFrames * kFrame) {
  pending_.reserve(kFrame);
}

void PhraseSegmenter::push(const float* samples, std::size_t count) {
  std::size_t used = 0;
  // Samples left from the last call come first, or audio would be processed out of order.
  if (!pending_.empty()) {
    const std::size_t take = std::min(kFrame - pending_.size(), count);
    pending_.insert(pending_.end(), samples, samples + take);
    used = take;
    if (pending_.size() < kFrame) return;
    process_frame(pending_.data());
    pending_.clear();
  }
  // Whole frames straight from the caller's buffer; only the remainder is copied.
  while (count - used >= kFrame) {
    process_frame(samples + used);
    used += kFrame;
  }
  pending_.insert(pending_.end(), samples + used, samples + count);
}

void PhraseSegmenter::flush() {
  if (!pending_.empty()) {
    // The padding counts as audio: with 100 samples pending, seconds() moves on to the end of the
    // full frame.
    pending_.resize(kFrame, 0.0f);
    process_frame(pending_.data());
    pending_.clear();
  }
  if (speech_) close();
}

double PhraseSegmenter::seconds() const {
  return (static_cast<double>(frame_index_) * static_cast<double>(kFrame) +
          static_cast<double>(pending_.size())) /
         16000.0;
}

void PhraseSegmenter::process_frame(const float* frame) {
  const float rms = PCMCodec::rms(std::span<const float>(frame, kFrame));
  // A floor of 0.004 gives a threshold of 0.0128. Below a floor of about 0.0031 the fixed minimum
  // of 0.01 takes over.
  const float threshold = 3.2f * noise_floor_;
  const bool isSpeech = threshold >= 0.01f ? rms > threshold : rms > 0.01f;
  // A frame holding NaN has a NaN level: it counts as silence but must not turn the noise
  // floor into NaN, which would pin the threshold at its minimum for the rest of the stream.
  if (!isSpeech && !std::isnan(rms)) {
    // A silent frame moves the floor 0.5% of the way to its level: from 0.005, a level of 0.009
    // gives 0.00502.
    noise_floor_ = std::min(rms, 0.05f) * 0.005f + noise_floor_ * 0.995f;
  }

  if (speech_) {
    speech_->samples.insert(speech_->samples.end(), frame, frame + kFrame);
    if (isSpeech) {
      ++speech_->voiced;
      speech_->silent_run = 0;
    } else {
      ++speech_->silent_run;
    }
    const double length = frames_to_seconds(static_cast<std::int64_t>(speech_->frames()));
    // A short phrase ends at its 27th silent frame in a row, one of 15 s or more at its 10th. At
    // 30 s it is cut even in mid-speech.
    if ((speech_->silent_run > 9 && length >= 15) || (speech_->silent_run > 26 && length < 15) ||
        length >= 30) {
      close();
    }
  } else {
    // Keep the 10 most recent frames: a full ring overwrites its oldest frame.
    const std::size_t slot = (preroll_first_ + preroll_count_) % kPrerollFrames;
    std::copy(frame, frame + kFrame, preroll_.begin() + static_cast<std::ptrdiff_t>(slot * kFrame));
    if (preroll_count_ < kPrerollFrames) {
      ++preroll_count_;
    } else {
      preroll_first_ = (preroll_first_ + 1) % kPrerollFrames;
    }
    if (isSpeech) {
      Speech speech;
      // The buffer of the last closed phrase is used again, with room for the longest phrase, so
      // appending frames does not reallocate.
      speech.samples = std::move(spare_);
      speech.samples.clear();
      speech.samples.reserve(kMaxFrames * kFrame);
      // The current frame is already in the ring, hence the 1: opened at frame 100 with a full
      // ring, the phrase starts at 100 - 9 = 91.
      speech.start_frame = frame_index_ - static_cast<std::int64_t>(preroll_count_ - 1);
      for (std::size_t i = 0; i < preroll_count_; ++i) {
        const auto at = preroll_.begin() +
                        static_cast<std::ptrdiff_t>(((preroll_first_ + i) % kPrerollFrames) * kFrame);
        speech.samples.insert(speech.samples.end(), at, at + static_cast<std::ptrdiff_t>(kFrame));
      }
      speech.voiced = 1;
      // An emptied ring keeps these samples out of the next phrase's pre-roll.
      preroll_first_ = 0;
      preroll_count_ = 0;
      speech_ = std::move(speech);
    }
  }
  // Counted after close(), so the callback still sees the index of the frame that ended the
  // phrase.
  ++frame_index_;
}

void PhraseSegmenter::close() {
  Speech speech = std::move(*speech_);
  speech_.reset();
  if (speech.voiced < kMinVoicedFrames) {
    spare_ = std::move(speech.samples);
    return;
  }
  // After 27 silent frames, 20 are dropped and 7 stay.
  const std::size_t drop = static_cast<std::size_t>(std::max(speech.silent_run - kTrailingSilence, 0));
  const std::size_t frames = speech.frames();
  const std::size_t keep = std::max<std::size_t>(frames > drop ? frames - drop : 0, 1);
  SpeechPhrase phrase;
  // Copied, not moved, so that the large buffer can go back to spare_.
  phrase.samples.assign(speech.samples.begin(),
                        speech.samples.begin() + static_cast<std::ptrdiff_t>(std::min(keep, frames) * kFrame));
  spare_ = std::move(speech.samples);
  phrase.start = frames_to_seconds(std::max<std::int64_t>(speech.start_frame, 0));
  if (on_phrase_) on_phrase_(std::move(phrase));
}

}  // namespace quillet
