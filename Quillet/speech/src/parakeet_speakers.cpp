// Speaker labelling of the More Accurate engine: kept 16-bit audio, passes of the offline
// diarizer as the audio grows and once at the end, and relabelled lines sent again.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "parakeet_stream.h"

namespace quillet::parakeet {

void Stream::push(Engine& engine, const std::vector<float>& samples) {
  if (stopped) return;
  if (speakers) keep(engine, samples);  // kept audio always reaches as far as any phrase
  segmenter->push(samples);
}

void Stream::keep(Engine& engine, const std::vector<float>& samples) {
  std::unique_lock g(audioLock);
  if (!audio) return;
  if (static_cast<std::int64_t>(audio->size() + samples.size()) > maxKept) {
    // Swapping into a local leaves `audio` empty, which marks the stream as past its limit. The
    // samples, up to 345.6 MB at the default limit, are freed on return, after the unlock, so
    // neither that nor the log line holds the lock.
    std::optional<std::vector<std::int16_t>> dropped;
    dropped.swap(audio);
    g.unlock();
    engine.logLine("Parakeet: " + id + " is longer than 3 hours; its speakers are no longer regrouped");
    return;
  }
  audio->reserve(audio->size() + samples.size());
  for (float v : samples) {
    if (!(v < 1.0f)) {  // 1 or more, and NaN
      audio->push_back(32767);
    } else {
      // Clamping gives -1 and -3 the same -32767, so -32768 never occurs; the cast cuts toward
      // zero, 0.5 becoming 16383.
      audio->push_back(static_cast<std::int16_t>(std::max(v, -1.0f) * 32767.0f));
    }
  }
}

void Stream::maybeRegroup(Engine& engine) {
  std::int64_t kept;
  {
    std::lock_guard g(audioLock);
    kept = audio ? static_cast<std::int64_t>(audio->size()) : 0;
  }
  const std::int64_t fresh = kept - diarizedSamples;
  // After 1,000,000 diarized samples the next pass waits for 150,000 more; the floor of 32000 (2
  // s) governs up to about 213,000. Each pass clusters all the audio again, so the step grows with
  // it. Dropped audio counts as 0 kept and can't trigger a pass.
  const auto threshold = std::max<std::int64_t>(static_cast<std::int64_t>(0.15 * static_cast<double>(diarizedSamples)), 32000);
  if (fresh >= threshold) regroup(engine, false);
}

void Stream::regroup(Engine& engine, bool final) {
  if (!speakers) return;
  auto diarizer = engine.currentDiarizer();
  if (!diarizer) return;
  std::vector<std::int16_t> copy;
  {
    std::lock_guard g(audioLock);
    if (!audio) return;
    // Clustering works on a copy, without the lock, so the stream's queue can go on appending
    // meanwhile.
    copy = *audio;
  }
  const auto n = static_cast<std::int64_t>(copy.size());
  if (n < 16000) return;
  if (final && n == diarizedSamples) return;

  const double began = engine.uptimeSeconds();
  std::vector<DiarizedSegment> found;
  try {
    const Int16SampleSource source(std::move(copy));
    auto prepared = diarizer->prepare(source);
    found = diarizer->cluster(*prepared);
  } catch (const std::exception& e) {
    engine.logLine(std::string("Parakeet: speaker identification failed: ") + e.what());
    return;
  }
  // Set only after success: a failed pass leaves this count and the labels alone, so the next
  // phrase tries again.
  diarizedSamples = n;
  segments.clear();
  for (const auto& s : found)
    segments.push_back(SpeakerRegroup::Segment{static_cast<double>(s.start), static_cast<double>(s.end), s.speaker});
  auto result = SpeakerRegroup::regroup(lines, segments);
  labels = std::move(result.labels);

  if (final || !result.changes.empty()) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", engine.uptimeSeconds() - began);
    engine.logLine("Parakeet: speakers of " + id + " (" + std::to_string(n / 16000) + " s) in " + seconds + " s, " +
                   std::to_string(result.changes.size()) + " line(s) relabelled" + (final ? " (final)" : ""));
  }
  for (auto& line : lines) {
    auto change = result.changes.find(line.id);
    auto text = texts.find(line.id);
    if (change == result.changes.end() || text == texts.end()) continue;
    line.speaker = change->second;
    engine.sendLine(EngineLine{id, line.id, text->second.text, text->second.start, text->second.end, line.speaker, true});
  }
  // The newest line may just have changed speaker, and decode falls back on lastSpeaker for the
  // next phrase.
  if (!lines.empty() && lines.back().speaker) lastSpeaker = lines.back().speaker;
}

}  // namespace quillet::parakeet
