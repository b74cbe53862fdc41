// The "Smaller" engine: named 16 kHz streams become transcript lines through the speech
// package's transcriber and streams, one serial queue per loaded transcriber.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillet/speech/transcription_engine.h"
#include "quillet/speech_catalogue.h"

namespace larkspur::voice {
class Transcriber;
struct TranscriberOption;
enum class ModelArch : uint32_t;
}  // namespace larkspur::voice

namespace quillet::platform {
class Executor;
}

namespace quillet {

class ModelStore;

struct NativeTranscriberConfig {
  using Factory = std::function<std::shared_ptr<larkspur::voice::Transcriber>(
      const std::string& modelPath, larkspur::voice::ModelArch arch,
      const std::vector<larkspur::voice::TranscriberOption>& options)>;

  ModelStore* store = nullptr;
  platform::Executor* main = nullptr;  // runs every callback and completion
  LogFunction log;
  ModelSet speakerSet = SpeechModels::speakers();
  ModelSet model = SpeechModels::small();
  // Builds a transcriber; the application's loads the real core.
  Factory makeTranscriber;
};

class NativeTranscriber final : public TranscriptionEngine {
 public:
  using Line = EngineLine;
  using Progress = std::function<void(const std::string& phase, double fraction)>;
  // Null error on success, with whether speaker labels are available.
  using PrepareCompletion = std::function<void(std::exception_ptr error, bool speakersAvailable)>;

  explicit NativeTranscriber(NativeTranscriberConfig config);
  // Waits for background loads and downloads (asking downloads to stop), then lets go of
  // streams and engines.
  ~NativeTranscriber() override;
  NativeTranscriber(const NativeTranscriber&) = delete;
  NativeTranscriber& operator=(const NativeTranscriber&) = delete;

  // "<set id>.spk" or "<set id>.plain".
  static std::string engineKey(const ModelSet& set, bool speakers);

  // Loads the engine of an installed set in the background while no stream is open.
  void warm(const ModelSet& set, bool speakers);
  // Downloads what is missing and loads the set in the background for the given speaker
  // modes; progress ("download", "load") and the completion run on the main loop.
  void prepare(const ModelSet& set, std::set<bool> speakerModes, const std::string& base, Progress progress,
               PrepareCompletion completion);
  // Builds the engine for the set and speaker mode unless present. Blocks a worker thread;
  // throws the transcriber's load error. A load given a generation that no longer matches
  // (all engines were dropped meanwhile) is not kept.
  void load(const ModelSet& set, bool speakers, std::optional<std::int64_t> generation);

  void start(const std::string& stream, bool speakers, Completion completion) override;
  void feed(const std::string& stream, std::vector<float> samples) override;
  bool hasStream(const std::string& stream) const override;
  double queuedSeconds(const std::string& stream) const override;
  void finish(const std::string& stream, Done then) override;
  void finishAll(Done then) override;
  void stopAll() override;

  const ModelSet& model() const;  // main loop only
  bool speakersAvailable() const;
  std::vector<std::string> engineKeys() const;

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace quillet
