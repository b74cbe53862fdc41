// Speaker diarization for the Larkspur speech core.
//
// A SpeakerDiarizer owns one diarization engine (a segmentation model and a
// speaker-embedding model) and any number of streams. Each stream diarizes a
// growing 16 kHz audio stream incrementally; its turns carry speaker ids and
// indices that stay the same for one speaker across refreshes and are never
// shared between speakers of one diarizer. `diarize` handles one whole buffer.
//
// Thread safety: every member function takes the diarizer's one mutex for its
// whole duration, model runs included. No threads are created.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace larkspur {

// Where one model comes from: the bytes in memory when `data` is not null and
// `size` is not 0 (the caller keeps them alive while the diarizer is being
// built), else the file at `path`.
struct ModelSource {
  std::string path;
  const void* data = nullptr;
  uint64_t size = 0;
};

struct SpeakerDiarizerOptions {
  // Stream time (seconds) between re-clusterings of a stream.
  double cluster_cadence = 2.0;
  // Spacing (seconds) of the analysed ten-second chunks; 0 means the engine's
  // chunk step (1.0 s); otherwise it must be in (0, 10].
  double analyze_cadence = 0.0;
  // Length (seconds) of the recent stretch that is re-clustered; older turns
  // are frozen. 0 or less re-clusters the whole stream and freezes nothing.
  double cluster_window_sec = 120.0;
  ModelSource segmentation;
  ModelSource embedding;
};

struct SpeakerTurn {
  float start = 0.0f;      // seconds from the start of the diarized audio
  float duration = 0.0f;   // seconds
  uint64_t speaker_id = 0;
  uint32_t speaker_index = 0;
};

// What changed when a caller's copy of a stream's turns was brought up to date.
struct TurnsChange {
  bool changed = false;
  // Every turn that was added, removed or altered starts at or after this time (seconds);
  // the turns before the first of them are the same as before, in the same places.
  float from = 0.0f;
};

// Brings `copy` up to date with `turns`, rewriting it from the first turn that differs.
TurnsChange update_turn_copy(const std::vector<SpeakerTurn>& turns, std::vector<SpeakerTurn>& copy);

class SpeakerDiarizer {
 public:
  // Loads both models. Throws std::runtime_error when a model is missing or
  // cannot be loaded.
  explicit SpeakerDiarizer(const SpeakerDiarizerOptions& options);
  ~SpeakerDiarizer();

  SpeakerDiarizer(const SpeakerDiarizer&) = delete;
  SpeakerDiarizer& operator=(const SpeakerDiarizer&) = delete;

  // Returns the id of a new stream (1, 2, 3, ...; never reused). Throws when
  // the analyze cadence is out of range.
  int32_t create_stream();
  // Drops the stream; an unknown id does nothing.
  void free_stream(int32_t id);
  // Starts the stream anew, forgetting its audio, turns and speakers.
  void start_stream(int32_t id);
  // Feeds audio; analysis failures are logged to standard error and retried
  // later, never thrown.
  void add_audio_to_stream(int32_t id, const float* samples, uint64_t count,
                           int32_t sample_rate);
  // The stream's current turns.
  std::vector<SpeakerTurn> get_turns(int32_t id);
  // Brings `copy`, the caller's copy of the stream's turns as of `version` (empty and 0
  // before the first call), up to date and sets `version` to theirs. Turns the caller
  // already holds are neither copied nor compared again, so a caller that asks after every
  // pass pays for what changed, not for the length of the stream.
  TurnsChange refresh_turns(int32_t id, std::vector<SpeakerTurn>& copy, uint64_t& version);
  // Final analysis pass over everything received; on failure the latest turns.
  std::vector<SpeakerTurn> finish_stream(int32_t id);
  // One-shot diarization of a whole buffer; an empty list after a failure.
  std::vector<SpeakerTurn> diarize(const float* samples, uint64_t count,
                                   int32_t sample_rate);
  // start_stream, add_audio_to_stream, get_turns, refresh_turns and finish_stream throw
  // std::runtime_error("SpeakerDiarizer: invalid stream ID <id>") for an
  // unknown id.

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace larkspur
