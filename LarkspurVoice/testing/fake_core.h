// A scripted stand-in for the speech core's flat interface, for what the synthetic model set
// cannot produce: chosen result codes, null texts, huge audio, refused passes, manifests.
// One FakeCore at a time: it installs itself for the table's functions on construction.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "larkspur/voice/larkspur_api.h"

namespace larkspur::voice::testing {

// One line a scripted pass reports; the fake keeps the core-side record valid until the
// next pass.
struct FakeLine {
  std::optional<std::string> text = std::string("hello");
  uint64_t id = 1;
  uint8_t isComplete = 0, isUpdated = 0, isNew = 0, hasTextChanged = 0, hasSpeakerChanged = 0;
  bool hasAudioPointer = false;
  uint64_t audioCount = 0;  // samples of 0.25 (or a pointer with this count when set)
  std::vector<std::optional<std::string>> words;
  std::vector<transcript_span_t> spans;
  uint32_t latencyMs = 0;
  float startTime = 0, duration = 0;
};

struct ManifestCall {
  std::optional<std::string> name;  // absent for a null pointer
  std::vector<std::pair<std::string, std::string>> options;
  bool optionsNull = false;
};

class FakeCore {
 public:
  FakeCore();
  ~FakeCore();
  FakeCore(const FakeCore&) = delete;
  FakeCore& operator=(const FakeCore&) = delete;

  // A table with every slot filled by the fake.
  std::shared_ptr<const LarkspurAPI> api() const { return api_; }
  static FakeCore& current();

  // Scripted results.
  int32_t loadResult = 1;
  int32_t createStreamResult = 7;
  std::deque<int32_t> createStreamResults;  // consumed first, then createStreamResult
  int32_t startResult = 0, stopResult = 0, addAudioResult = 0, freeStreamResult = 0;
  int32_t keytermsResult = 0, contextResult = 0, batchResult = 0, synthesizerResult = 5;
  int32_t cloneSynthesizerResult = 6;  // of a synthesizer made from memory (a clone)
  std::deque<int32_t> passResults;                 // one per pass; 0 once empty
  std::deque<std::vector<FakeLine>> passes;        // one per pass; no lines once empty
  bool nullTranscript = false;                     // hand back no record at all
  // Manifest entry point name ("stt", "tts", "embedding", "g2p", "diarization", "voices",
  // "split") -> result code and text (absent: the out pointer stays null).
  std::map<std::string, std::pair<int32_t, std::optional<std::string>>> manifests;

  // What the fake was asked.
  std::string loadPath;
  uint32_t loadArch = 0;
  int32_t loadVersion = 0;
  bool loadOptionsNull = false;
  std::vector<std::pair<std::string, std::string>> loadOptions;
  int loads = 0;
  std::vector<int32_t> createdStreams;
  std::vector<uint32_t> createFlags;
  std::vector<uint32_t> passFlags;
  std::vector<int32_t> freedStreams;
  std::vector<int32_t> freedTranscribers;
  std::vector<std::string> keyterms;
  std::vector<std::pair<std::string, int32_t>> contexts;
  uint64_t samplesAdded = 0;
  int addAudioCalls = 0;
  std::vector<int32_t> addAudioRates;
  std::map<std::string, ManifestCall> manifestCalls;
  int synthesizerCalls = 0;
  std::vector<int32_t> freedSynthesizers;
  int embeddingDistanceCalls = 0;

  // Holds the last pass's records.
  struct Storage;
  std::unique_ptr<Storage> storage;

 private:
  std::shared_ptr<const LarkspurAPI> api_;
};

}  // namespace larkspur::voice::testing
