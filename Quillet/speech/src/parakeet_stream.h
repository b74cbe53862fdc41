// One open stream of the More Accurate engine and its speaker labelling.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillet/phrase_segmenter.h"
#include "quillet/speaker_regroup.h"
#include "quillet/speech/accurate_speech.h"
#include "quillet/speech/transcription_engine.h"

namespace quillet::parakeet {

// What a stream needs of its engine.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual void logLine(const std::string& line) = 0;
  virtual std::shared_ptr<OfflineDiarizer> currentDiarizer() = 0;
  virtual double uptimeSeconds() = 0;
  virtual void sendLine(EngineLine line) = 0;  // posted to the main loop
};

struct SentText {
  std::string text;
  double start = 0;
  double end = 0;
};

struct Stream {
  Stream(std::string streamId, bool withSpeakers) : id(std::move(streamId)), speakers(withSpeakers) {}

  const std::string id;
  const bool speakers;
  std::unique_ptr<PhraseSegmenter> segmenter;  // the stream's queue only
  bool stopped = false;                        // the stream's queue only

  // Backlog in seconds, under the engine's lock: audio waiting on the stream's queue, and
  // phrases waiting to be decoded.
  double queuedSeconds = 0;
  double queuedJobSeconds = 0;

  std::mutex audioLock;
  std::optional<std::vector<std::int16_t>> audio{std::in_place};  // dropped past maxKept
  std::int64_t maxKept = 172'800'000;                               // 3 hours at 16 kHz

  // Touched by the drain and, once the engine is idle for the stream, its closing work.
  std::vector<SpeakerRegroup::Line> lines;
  std::map<std::uint64_t, SentText> texts;
  std::vector<SpeakerRegroup::Segment> segments;
  std::map<std::string, int> labels;
  std::int64_t diarizedSamples = 0;
  std::optional<int> lastSpeaker;

  // On the stream's queue: keeps the audio for speaker labelling, then cuts phrases.
  void push(Engine& engine, const std::vector<float>& samples);
  // Appends 16-bit copies of `samples`, or drops the kept audio for good past 3 hours.
  void keep(Engine& engine, const std::vector<float>& samples);
  // Before a phrase's turns are taken: a speaker pass once enough new audio was kept.
  void maybeRegroup(Engine& engine);
  // Clusters all kept audio and relabels the lines whose speaker changed.
  void regroup(Engine& engine, bool final);
};

}  // namespace quillet::parakeet
