/*
 * Serves diarization streams and one-shot buffers from a single engine, turning each session's
 * local labels into speaker ids and indices drawn from counters that all streams share. Audio goes
 * into a stream's session, which raises its generation when it has new turns; reading the turns
 * then converts the latest snapshot, matching its labels by overlap with those of the snapshot
 * converted before. One-shot calls run the same path on a temporary stream. The Impl helpers take
 * no lock themselves and rely on the public methods holding the mutex.
 */
#include "speaker-diarizer/speaker_diarizer.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

#include "speaker-diarizer/diarization_engine.h"
#include "larkspur-utils/diagnostics.h"
#include "speaker-diarizer/streaming_session.h"

namespace larkspur {

using zezizirad::StreamingDiarizationConfig;
using zezizirad::StreamingDiarizationSession;
using zezizirad::StreamingDiarizationSnapshot;
using zezizirad::StreamingDiarizationTurn;

namespace {

// One-shot diarization of buffers up to this length re-clusters everything at once.
// Longer buffers are diarized the way streams are, through a cluster window, so that
// neither the chunk cache nor the clustering grows with the length of the recording.
constexpr double kOneShotWholeSeconds = 300.0;
constexpr double kOneShotWindowSeconds = 300.0;
// Half the window, so consecutive clusterings share about 150 s of audio, over which their labels
// can be matched.
constexpr double kOneShotClusterCadence = 150.0;

// One session together with the result of its last conversion. The previous turns and the label
// map must come from the same snapshot, since the next conversion uses them as a pair.
struct DiarizerStream {
  explicit DiarizerStream(std::unique_ptr<StreamingDiarizationSession> s) : session(std::move(s)) {}
  std::unique_ptr<StreamingDiarizationSession> session;
  int32_t last_generation = -1;
  std::vector<StreamingDiarizationTurn> previous_turns;
  std::map<int32_t, uint64_t> label_to_speaker;
  std::vector<SpeakerTurn> turns;
  uint64_t turns_version = 0;  // changes whenever `turns` does; 0 while there were none

  // Forgets the speakers as well as the turns, so voices heard after a restart get new ids. The
  // caller passes an unused version so that holders of a copy notice the list was emptied.
  void reset(uint64_t version) {
    last_generation = -1;
    previous_turns.clear();
    label_to_speaker.clear();
    turns.clear();
    turns_version = version;
  }
};


}  // namespace

struct SpeakerDiarizer::Impl {
  explicit Impl(const SpeakerDiarizerOptions& o)
      : engine(zezizirad::ModelSources{o.segmentation, o.embedding}), options(o) {
    // Ids count up from a random 64-bit start, joined from two 32-bit draws, whereas indices start
    // at 0.
    std::random_device device("/dev/urandom");
    const uint64_t high = static_cast<uint32_t>(device());
    const uint64_t low = static_cast<uint32_t>(device());
    next_speaker_id = (high << 32) | low;
  }
  // The sessions were built on the engine, so they are destroyed while it still exists.
  ~Impl() { streams.clear(); }

  StreamingDiarizationConfig stream_config() const {
    return {options.analyze_cadence, options.cluster_cadence, options.cluster_window_sec};
  }

  DiarizerStream& find(int32_t id) {
    auto it = streams.find(id);
    if (it == streams.end())
      throw std::runtime_error("SpeakerDiarizer: invalid stream ID " + std::to_string(id));
    return it->second;
  }

  // Converts the session's turns when they are newer than the stream's.
  void convert_latest(DiarizerStream& stream) {
    if (stream.session->generation() != stream.last_generation) convert(stream, stream.session->snapshot());
  }

  // Rebuilds the stream's turns from a snapshot, keeping the speaker of each label that matches an
  // old one. A label missing from this snapshot also leaves the map, so a voice that returns later
  // counts as a new speaker.
  void convert(DiarizerStream& stream, const StreamingDiarizationSnapshot& snapshot) {
    if (snapshot.generation == stream.last_generation) return;
    const std::vector<int32_t> fresh = zezizirad::labels_in_order(snapshot.turns);
    std::vector<int32_t> old;
    for (const auto& entry : stream.label_to_speaker) old.push_back(entry.first);
    std::map<int32_t, int32_t> matched;
    if (!fresh.empty() && !old.empty())
      matched = zezizirad::match_labels(
          zezizirad::label_overlaps(snapshot.turns, stream.previous_turns), fresh, old);
    std::map<int32_t, uint64_t> mapping;
    for (const auto& [label, old_label] : matched) mapping[label] = stream.label_to_speaker.at(old_label);
    // Labels are visited in the order `labels_in_order` gives, which decides who gets the lower
    // index. If two speakers are known, the first unmatched label becomes index 2.
    for (int32_t label : fresh) {
      if (mapping.count(label)) continue;
      const uint64_t id = next_speaker_id++;
      mapping[label] = id;
      speaker_indices[id] = static_cast<uint32_t>(next_speaker_index++);
    }
    stream.turns.clear();
    stream.turns.reserve(snapshot.turns.size());
    for (const StreamingDiarizationTurn& t : snapshot.turns) {
      const uint64_t id = mapping.at(t.label);
      // The duration is subtracted in double before narrowing, which loses less precision late in
      // a long stream than subtracting two floats.
      stream.turns.push_back({static_cast<float>(t.start), static_cast<float>(t.end - t.start), id,
                              speaker_indices.at(id)});
    }
    stream.label_to_speaker = std::move(mapping);
    stream.previous_turns = snapshot.turns;
    stream.last_generation = snapshot.generation;
    stream.turns_version = next_turns_version++;
  }

  std::mutex mutex;
  zezizirad::ZezIziradEngine engine;
  SpeakerDiarizerOptions options;
  std::map<int32_t, DiarizerStream> streams;
  int32_t next_stream_id = 1;
  uint64_t next_speaker_id = 0;
  int32_t next_speaker_index = 0;
  std::map<uint64_t, uint32_t> speaker_indices;
  // Starts at 1 because 0 is the version of a stream that has not been converted or restarted, and
  // of a caller's still empty copy.
  uint64_t next_turns_version = 1;
};

SpeakerDiarizer::SpeakerDiarizer(const SpeakerDiarizerOptions& options)
    : impl_(std::make_unique<Impl>(options)) {}

SpeakerDiarizer::~SpeakerDiarizer() = default;

int32_t SpeakerDiarizer::create_stream() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const int32_t id = impl_->next_stream_id++;
  auto session = std::make_unique<StreamingDiarizationSession>(impl_->engine, impl_->stream_config());
  impl_->streams.emplace(id, DiarizerStream(std::move(session)));
  return id;
}

void SpeakerDiarizer::free_stream(int32_t id) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->streams.erase(id);
}

void SpeakerDiarizer::start_stream(int32_t id) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  DiarizerStream& stream = impl_->find(id);
  stream.session->start_session();
  // Done after the session has restarted, so if that throws, the old turns and speakers remain.
  stream.reset(impl_->next_turns_version++);
}

void SpeakerDiarizer::add_audio_to_stream(int32_t id, const float* samples, uint64_t count,
                                          int32_t sample_rate) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Looked up outside the try block, so an unknown id reaches the caller while analysis errors are
  // only logged.
  DiarizerStream& stream = impl_->find(id);
  try {
    stream.session->add_audio_chunk(samples, count, sample_rate);
  } catch (const std::exception& e) {
    LARKSPUR_LOG("Speaker diarization refresh failed (will retry): %s", e.what());
  }
}

std::vector<SpeakerTurn> SpeakerDiarizer::get_turns(int32_t id) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  DiarizerStream& stream = impl_->find(id);
  impl_->convert_latest(stream);
  return stream.turns;
}

TurnsChange SpeakerDiarizer::refresh_turns(int32_t id, std::vector<SpeakerTurn>& copy, uint64_t& version) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  DiarizerStream& stream = impl_->find(id);
  impl_->convert_latest(stream);
  // Equal versions mean an identical list, so the turns need not be compared.
  if (stream.turns_version == version) return {};
  version = stream.turns_version;
  return update_turn_copy(stream.turns, copy);
}

std::vector<SpeakerTurn> SpeakerDiarizer::finish_stream(int32_t id) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  DiarizerStream& stream = impl_->find(id);
  try {
    // If the final pass throws, nothing is converted and the turns of the last conversion are
    // returned.
    impl_->convert(stream, stream.session->end_session());
  } catch (const std::exception& e) {
    LARKSPUR_LOG("Final speaker diarization pass failed: %s", e.what());
  }
  return stream.turns;
}

std::vector<SpeakerTurn> SpeakerDiarizer::diarize(const float* samples, uint64_t count,
                                                  int32_t sample_rate) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // At 16000 Hz, up to 4,800,000 samples count as short. The rate check prevents a division by
  // zero and sends a bad rate down the short path, where the session rejects it.
  const bool long_buffer = sample_rate > 0 && samples != nullptr &&
                           static_cast<double>(count) / sample_rate > kOneShotWholeSeconds;
  // The huge cadence puts timed re-clustering out of reach of any buffer, and a window of 0
  // freezes nothing.
  StreamingDiarizationConfig config{impl_->options.analyze_cadence, 1e18, 0.0};
  if (long_buffer) config = {impl_->options.analyze_cadence, kOneShotClusterCadence, kOneShotWindowSeconds};
  // Built before the try block, so a cadence out of range throws to the caller instead of giving
  // an empty list. The stream is never registered, but its speakers still use up shared ids and
  // indices.
  DiarizerStream stream(std::make_unique<StreamingDiarizationSession>(impl_->engine, config));
  try {
    stream.session->start_session();
    if (!long_buffer) {
      stream.session->add_audio_chunk(samples, count, sample_rate);
    } else {
      // One analysis step per call: each call analyses the chunk it completes, so no
      // backlog builds up and the buffer stays a few chunks long (also with steps
      // shorter than a second).
      const uint64_t block = static_cast<uint64_t>(std::max<long long>(
          1, std::llround(stream.session->effective_analyze_cadence() * sample_rate)));
      for (uint64_t offset = 0; offset < count; offset += block)
        stream.session->add_audio_chunk(samples + offset, std::min(block, count - offset), sample_rate);
    }
    impl_->convert(stream, stream.session->end_session());
  } catch (const std::exception& e) {
    LARKSPUR_LOG("Speaker diarization failed: %s", e.what());
    return {};
  }
  return stream.turns;
}

}  // namespace larkspur
