// The "More Accurate" engine: cuts each stream into phrases, transcribes each phrase whole
// with the on-device recogniser, sends every line once as final, and relabels speakers
// afterwards from offline diarization of the kept audio. On Linux nothing loads a
// recogniser, so start always fails with "The speech model isn't loaded".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quillet/speech/accurate_speech.h"
#include "quillet/speech/transcription_engine.h"

namespace quillet::platform {
class Executor;
}

namespace quillet {

class ParakeetTranscriber final : public TranscriptionEngine {
 public:
  static constexpr const char* kNotLoaded = "The speech model isn't loaded";
  static constexpr const char* kNotBundled = "More Accurate isn't downloaded on this computer yet.";
  // 3 hours at 16 kHz: kept audio for speaker labelling stops past this.
  static constexpr std::int64_t kMaxKeptSamples = 172'800'000;

  // `main` runs every callback; `log` receives the engine's log lines.
  ParakeetTranscriber(platform::Executor& main, LogFunction log);
  ~ParakeetTranscriber() override;
  ParakeetTranscriber(const ParakeetTranscriber&) = delete;
  ParakeetTranscriber& operator=(const ParakeetTranscriber&) = delete;

  void start(const std::string& stream, bool speakers, Completion completion) override;
  void feed(const std::string& stream, std::vector<float> samples) override;
  bool hasStream(const std::string& stream) const override;
  double queuedSeconds(const std::string& stream) const override;
  void finish(const std::string& stream, Done then) override;
  void finishAll(Done then) override;
  void stopAll() override;

  // Empties the recogniser and diarizer when no stream is open and counts the unload;
  // returns whether a recogniser had been loaded.
  bool unloadIfIdle();
  std::int64_t generation() const;

  // Installs a recogniser and diarizer. Nothing in the application calls this: no backend
  // exists on Linux. Tests install scripted ones.
  void setModelsForTesting(std::shared_ptr<AccurateRecognizer> asr, std::shared_ptr<OfflineDiarizer> diarizer);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace quillet
