// The bridge to the core's flat interface: option and model values, and LarkspurAPI, through
// which every core call of the package goes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "larkspur/voice/core_functions.h"
#include "larkspur/voice/larkspur_error.h"
#include "larkspur/voice/transcript.h"

namespace larkspur::voice {

struct TranscriberOption {
  std::string name;   // the core lower-cases names
  std::string value;
  bool operator==(const TranscriberOption&) const = default;
};

struct TranscribeStreamFlags {
  static constexpr uint32_t flagForceUpdate = 1;
  static constexpr uint32_t flagSpellingMode = 2;
};

enum class ModelArch : uint32_t {
  tiny = 0,
  base = 1,
  tinyStreaming = 2,
  baseStreaming = 3,
  smallStreaming = 4,
  mediumStreaming = 5,
};
// No value for 6 and above.
std::optional<ModelArch> modelArchFromRaw(uint32_t raw);
inline uint32_t rawValue(ModelArch arch) { return static_cast<uint32_t>(arch); }

struct SpeechSamples {
  std::vector<float> samples;
  int32_t sampleRate = 0;
};

struct TTSChunk {
  std::vector<float> samples;
  uint32_t sampleRate = 0;
  std::string text;
  uint64_t utteranceId = 0;
  bool isFinal = false;
};
enum class TTSNoChunk { notYetBuffered, endOfStream, cancelled };
using TTSNextChunk = std::variant<TTSChunk, TTSNoChunk>;

struct SpeechClip {
  std::vector<float> samples;  // empty when the core found none
  bool found = false;
  uint8_t clipTiming[8] = {};  // the core's two timing floats, as they came
  std::string transcript;
  float startSeconds = 0;   // where the clip (or the best window) starts
  float speechSeconds = 0;  // speech inside the best window
};

class LarkspurAPI {
 public:
  explicit LarkspurAPI(CoreFunctions core) : core_(core) {}

  // The process-wide instance over the core loaded from its shared library
  // (loadedCoreFunctions), made on first use.
  static const std::shared_ptr<const LarkspurAPI>& shared();

  const CoreFunctions& core() const { return core_; }

  // Plain handle calls: the core's result code as it is (no mapping).
  int32_t version() const;
  std::string errorText(int32_t code) const;  // "Unknown error" when the core gives none
  void freeTranscriber(int32_t handle) const;
  int32_t transcribeWithoutStreaming(int32_t handle, const float* samples, uint64_t count, int32_t sampleRate,
                                     uint32_t flags, transcript_t** out) const;
  int32_t createStream(int32_t handle, uint32_t flags) const;
  int32_t freeStream(int32_t handle, int32_t stream) const;
  int32_t startStream(int32_t handle, int32_t stream) const;
  int32_t stopStream(int32_t handle, int32_t stream) const;
  int32_t addAudio(int32_t handle, int32_t stream, const float* samples, uint64_t count, int32_t sampleRate,
                   uint32_t flags) const;
  int32_t transcribeStream(int32_t handle, int32_t stream, uint32_t flags, transcript_t** out) const;

  // Marshalled calls; failures throw LarkspurError.
  int32_t loadTranscriber(const std::string& modelPath, ModelArch arch,
                          const std::optional<std::vector<TranscriberOption>>& options, int32_t version) const;
  void setKeyterms(int32_t handle, const std::string& keyterms) const;
  void setContext(int32_t handle, const std::string& context, int32_t maxTerms) const;

  // Copies a core transcript record (null gives no lines).
  static std::vector<TranscriptLine> lines(const transcript_t* transcript);
  // Copies only the lines that changed in the pass that produced the record (any of the
  // new, updated, text-changed or speakers-changed bytes set), in order: the lines a pass
  // sends events for. Unchanged lines, however many, cost a glance at their flags.
  static std::vector<TranscriptLine> changedLines(const transcript_t* transcript);
  // Copies one line record.
  static TranscriptLine line(const transcript_line_t& record);
  // Most audio samples copied per line.
  static constexpr uint64_t kMaxLineAudioSamples = 10'000'000;

  std::string sttDependencies(const std::optional<std::string>& language, const std::vector<TranscriberOption>& options,
                              const std::string& fallback) const;
  std::string embeddingDependencies(const std::string& modelName, const std::vector<TranscriberOption>& options,
                                    const std::string& fallback) const;
  std::string g2pDependencies(const std::string& language, const std::vector<TranscriberOption>& options,
                              const std::string& fallback) const;
  std::string diarizationDependencies() const;
  std::string ttsDependencies(const std::string& languages, const std::vector<TranscriberOption>& options) const;
  std::string ttsVoices(const std::string& languages, const std::vector<TranscriberOption>& options) const;
  std::vector<std::string> splitUtterances(const std::string& text, const std::string& language,
                                           const std::vector<TranscriberOption>& options) const;
  int32_t createTTSSynthesizer(const std::string& language, const std::vector<TranscriberOption>& options) const;
  // File names, their data and their sizes: lists of unequal length throw invalidArgument
  // without calling the core.
  int32_t createTTSSynthesizerFromMemory(const std::string& language, const std::vector<std::string>& names,
                                        const std::vector<const uint8_t*>& data, const std::vector<uint64_t>& sizes,
                                        const std::vector<TranscriberOption>& options) const;
  int32_t createEmbeddingModel(const std::string& path, uint32_t arch, const std::string& variant) const;
  std::vector<float> calculateEmbedding(int32_t handle, const std::string& text) const;
  float embeddingDistance(int32_t handle, const std::vector<float>& a, const std::vector<float>& b) const;
  void freeEmbeddingModel(int32_t handle) const;
  SpeechSamples textToSpeech(int32_t handle, const std::string& text, const std::vector<TranscriberOption>& options) const;
  SpeechSamples phonemesToSpeech(int32_t handle, const std::string& phonemes,
                                 const std::vector<TranscriberOption>& options) const;
  TTSNextChunk ttsNextChunk(int32_t handle) const;
  SpeechClip extractSpeechClip(const std::vector<float>& audio, int32_t sampleRate, int32_t synthesizer,
                               double clipDurationSeconds, double minimumSpeechSeconds) const;

  // The synthesizer's release and its streaming reply; failures throw through checkError.
  void freeTTSSynthesizer(int32_t handle) const;
  void ttsPushText(int32_t handle, const std::string& text) const;
  void ttsFlush(int32_t handle) const;
  void ttsEndInput(int32_t handle) const;
  void ttsCancel(int32_t handle) const;
  // The core's answer as it is: 1 while a reply is in progress, 0, or a negative code.
  int32_t ttsIsStreaming(int32_t handle) const;

 private:
  CoreFunctions core_;
};

}  // namespace larkspur::voice
