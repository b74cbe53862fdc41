#include "capture_pipeline.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace quillet::audiokit {

platform::Status CapturePipeline::configure(double inputRate, bool keepPending) {
  if (keepPending) {
    // Same rate: the converter carries on, its filter state and the samples it holds intact.
    if (converter_ && inputRate == converterRate_) return platform::Status::success();
    // Another rate: what the old converter holds becomes pending before it goes.
    if (converter_) {
      convertWaiting();
      if (platform::Status s = converter_->flush(&pending_); !s.ok() && onError) onError(s.message());
      emitFrames();
    }
  } else {
    pending_.clear();
  }
  mono_.clear();
  converter_.reset();
  if (std::abs(inputRate - kRate) < 1) return platform::Status::success();  // already 16 kHz
  auto converter = std::make_unique<platform::Resampler>(inputRate, static_cast<double>(kRate));
  if (!converter->status().ok()) return converter->status();
  converter_ = std::move(converter);
  converterRate_ = inputRate;
  held_ = converter_->held();
  ratio_ = converter_->ratio();
  return platform::Status::success();
}

void CapturePipeline::clear() {
  converter_.reset();
  mono_.clear();
  pending_.clear();
}

void CapturePipeline::resetClock(int64_t nowNs) {
  convertWaiting();
  clockStart_ = lastDataAt_ = nowNs;
  emitted_ = 0;
  pending_.clear();
}

void CapturePipeline::handleInput(const std::vector<platform::AudioBuffer>& buffers, int64_t nowNs) {
  if (buffers.empty()) return;
  const size_t waiting = mono_.size();
  const platform::AudioBuffer& first = buffers.front();
  if (buffers.size() == 1 || first.channels > 1) {
    // Interleaved (or a single buffer): average each frame's channels.
    if (!first.data) return;
    const size_t channels = first.channels == 0 ? 1 : first.channels;
    const size_t frames = first.bytes / (sizeof(float) * channels);
    if (channels == 1) {
      mono_.insert(mono_.end(), first.data, first.data + frames);
    } else {
      const float scale = 1.0f / static_cast<float>(channels);
      mono_.resize(waiting + frames);
      const float* in = first.data;
      for (size_t i = waiting; i < mono_.size(); ++i, in += channels) {
        float sum = 0;
        for (size_t c = 0; c < channels; ++c) sum += in[c];
        mono_[i] = sum * scale;
      }
    }
  } else {
    // One buffer per channel: each adds its share; a buffer without data counts as silence.
    const size_t frames = first.bytes / sizeof(float);
    const float scale = 1.0f / static_cast<float>(buffers.size());
    mono_.resize(waiting + frames, 0.0f);
    for (const auto& b : buffers) {
      if (!b.data) continue;
      const size_t n = std::min(frames, b.bytes / sizeof(float));
      for (size_t i = 0; i < n; ++i) mono_[waiting + i] += b.data[i] * scale;
    }
  }
  if (mono_.size() == waiting) return;
  lastDataAt_ = nowNs;
  // The converter yields at most what it holds plus the new samples' converted length; while
  // that cannot finish a frame, the samples wait.
  if (converter_ && static_cast<double>(pending_.size()) + held_ + static_cast<double>(mono_.size()) * ratio_ + 1 <
                        static_cast<double>(kFrame))
    return;
  convertWaiting();
  emitFrames();
}

void CapturePipeline::convertWaiting() {
  if (mono_.empty()) return;
  if (!converter_) {
    pending_.insert(pending_.end(), mono_.begin(), mono_.end());
  } else {
    const size_t before = pending_.size();
    if (platform::Status s = converter_->process(mono_.data(), mono_.size(), &pending_); !s.ok()) {
      pending_.resize(before);  // these samples are lost; they still counted as data
      if (onError) onError(s.message());
    }
    held_ = converter_->held();
  }
  mono_.clear();
}

void CapturePipeline::emitFrames() {
  while (static_cast<int64_t>(pending_.size()) >= kFrame) {
    float sum = 0;
    for (int64_t i = 0; i < kFrame; ++i) sum += pending_[i] * pending_[i];
    const float level = std::sqrt(sum / static_cast<float>(kFrame));
    frame_.resize(kFrame * sizeof(float));
    static_assert(std::endian::native == std::endian::little, "frames are sent as little-endian floats");
    std::memcpy(frame_.data(), pending_.data(), frame_.size());
    pending_.erase(pending_.begin(), pending_.begin() + kFrame);
    emitted_ += kFrame;
    if (onLevel) onLevel(level);
    if (onFrame) onFrame(frame_);
  }
}

void CapturePipeline::padIfSilent(int64_t nowNs) {
  if (nowNs - lastDataAt_ < kQuietNs) return;
  convertWaiting();
  const auto due = static_cast<int64_t>(std::floor(static_cast<double>(nowNs - clockStart_) / 1e9 * kRate));
  int64_t deficit = due - emitted_ - static_cast<int64_t>(pending_.size());
  while (deficit > kSlack) {
    pending_.insert(pending_.end(), kFrame, 0.0f);
    emitFrames();
    deficit -= kFrame;
  }
}

}  // namespace quillet::audiokit
