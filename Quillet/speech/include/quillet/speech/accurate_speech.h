// The on-device speech package behind the More Accurate engine: a phrase recogniser and an
// offline diarizer. No backend exists on Linux, so the application never loads one; tests
// install scripted ones to drive the engine's pipeline.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillet {

// A recogniser's per-phrase decoding state; each phrase gets a fresh one.
class AccurateDecoderState {
 public:
  virtual ~AccurateDecoderState() = default;
};

struct AccurateTokenTiming {
  std::string token;
  int tokenId = 0;
  double start = 0;  // seconds from the phrase start
  double end = 0;
  float confidence = 0;
};

struct AccurateResult {
  std::string text;
  std::optional<std::vector<AccurateTokenTiming>> tokenTimings;
};

class AccurateRecognizer {
 public:
  virtual ~AccurateRecognizer() = default;
  virtual std::unique_ptr<AccurateDecoderState> makeDecoderState(int decoderLayers) = 0;
  // Transcribes one phrase of 16 kHz samples with no language hint; throws on failure.
  virtual AccurateResult transcribe(const std::vector<float>& samples, AccurateDecoderState& state) = 0;
};

// Audio as the offline diarizer reads it.
class SampleSource {
 public:
  virtual ~SampleSource() = default;
  virtual std::int64_t sampleCount() const = 0;
  // Writes `count` floats to `out`: samples from `offset` on, zeros where none exist.
  virtual void read(float* out, std::int64_t offset, std::int64_t count) const = 0;
};

// Kept 16-bit audio served as floats; reads outside the samples give silence.
class Int16SampleSource final : public SampleSource {
 public:
  explicit Int16SampleSource(std::vector<std::int16_t> samples) : samples_(std::move(samples)) {}
  std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
  void read(float* out, std::int64_t offset, std::int64_t count) const override;

 private:
  std::vector<std::int16_t> samples_;
};

struct DiarizedSegment {
  std::string speaker;
  float start = 0;  // seconds from the first sample
  float end = 0;
};

class PreparedDiarization {
 public:
  virtual ~PreparedDiarization() = default;
};

class OfflineDiarizer {
 public:
  virtual ~OfflineDiarizer() = default;
  // Both throw on failure.
  virtual std::unique_ptr<PreparedDiarization> prepare(const SampleSource& source) = 0;
  virtual std::vector<DiarizedSegment> cluster(PreparedDiarization& prepared) = 0;
};

// Keeps the package from fetching models over the network by itself. Nothing to switch
// on Linux, where no package exists.
void setAccurateSpeechOfflineMode(bool offline);

}  // namespace quillet
