/*
 * Turns per-chunk activity of local speakers, plus the cluster id given to each, into time-ordered
 * speaker segments. `decode_segments` first estimates how many speakers talk in each output frame,
 * then sums activity per cluster and marks that many of the strongest clusters. Runs of marked
 * frames become segments, which `segment_support` can join across short pauses. Both estimates
 * pass through `aggregate`, which lays overlapping chunks on one output grid, so their rows line
 * up. NaN means "no data" throughout and is left out of sums and averages.
 */
#include "speaker-diarizer/decoding.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <regex>
#include <stdexcept>

namespace zezizirad {

// Inverts the frame-middle formula used for segment times. With a start of 0, a step of 0.5 and a
// duration of 1, a time of 1.5 gives frame 2. Times well before the first middle give negative
// indices.
int64_t closest_output_frame(const DecodeConfig& c, double t) {
  // std::nearbyint rounds halves to even in the default rounding mode.
  return static_cast<int64_t>(
      std::nearbyint((t - c.start_time - 0.5 * c.receptive_field_duration) / c.receptive_field_step));
}

// Index of the frame at the end of the last chunk, plus one. Three 10 s chunks one second apart
// end at 12 s, which at a frame step of 0.5 s gives 25 frames.
int64_t output_frame_count(const DecodeConfig& c, int num_chunks) {
  return closest_output_frame(c, c.start_time + c.chunk_duration + (num_chunks - 1) * c.chunk_step +
                                     0.5 * c.receptive_field_duration) +
         1;
}

std::vector<float> aggregate(const DecodeConfig& c, const std::vector<float>& scores,
                             int num_chunks, int frames, int columns, bool average) {
  const int64_t n = std::max<int64_t>(0, output_frame_count(c, num_chunks));
  const size_t cols = static_cast<size_t>(columns);
  std::vector<float> sum(static_cast<size_t>(n) * cols, 0.0f);
  std::vector<float> count(sum.size(), 0.0f);
  for (int i = 0; i < num_chunks; ++i) {
    // The half duration added here cancels the one subtracted in `closest_output_frame`, so a
    // chunk lands at its offset divided by the frame step, rounded.
    const int64_t first = closest_output_frame(
        c, c.start_time + i * c.chunk_step + 0.5 * c.receptive_field_duration);
    for (int j = 0; j < frames; ++j) {
      const int64_t t = first + j;
      // Frames before the grid are skipped, but the first one past its end stops the loop, as `t`
      // only grows with `j`.
      if (t < 0) continue;
      if (t >= n) break;
      for (size_t k = 0; k < cols; ++k) {
        const float v = scores[(static_cast<size_t>(i) * frames + j) * cols + k];
        if (std::isnan(v)) continue;
        sum[static_cast<size_t>(t) * cols + k] += v;
        count[static_cast<size_t>(t) * cols + k] += 1.0f;
      }
    }
  }
  // Cells that received no value stay 0 instead of being divided by zero.
  if (average)
    for (size_t i = 0; i < sum.size(); ++i)
      if (count[i] > 0.0f) sum[i] = sum[i] / std::max(count[i], 1e-12f);
  return sum;
}

// Speakers are not compared, and a merged segment keeps the first one's, so callers pass the
// segments of one speaker at a time.
std::vector<DiarizationSegment> segment_support(std::vector<DiarizationSegment> segments,
                                                double collar) {
  std::vector<DiarizationSegment> out;
  if (segments.empty()) return out;
  std::stable_sort(segments.begin(), segments.end(),
                   [](const DiarizationSegment& a, const DiarizationSegment& b) { return a.start < b.start; });
  DiarizationSegment current = segments.front();
  for (size_t i = 1; i < segments.size(); ++i) {
    const DiarizationSegment& s = segments[i];
    if (s.end - s.start <= 1e-6 || current.end - current.start <= 1e-6)
      throw std::runtime_error("segment_gap: gap with empty segment is undefined");
    // Negative when the two overlap. Segments 0 to 1 and 1.25 to 2 have a gap of 0.25: a collar of
    // 0.5 joins them, a collar of exactly 0.25 does not.
    const double gap = std::max(current.start, s.start) - std::min(current.end, s.end);
    if (gap <= 1e-6 || collar > gap) {
      current.start = std::min(current.start, s.start);
      // Taking the larger end keeps a segment nested inside the current one from shortening it.
      current.end = std::max(current.end, s.end);
    } else {
      out.push_back(current);
      current = s;
    }
  }
  out.push_back(current);
  return out;
}

namespace {

// Cap from the "max_speakers" entry of the speaker bounds; -1 when there is none.
long long max_speakers_cap(const std::string& bounds) {
  if (bounds.empty()) return -1;
  // Searches the text instead of parsing it: `{"max_speakers": 2}` gives 2. A negative number is
  // returned as it stands, and the caller treats it as no cap.
  static const std::regex pattern(R"x("max_speakers"\s*:\s*(null|[-+0-9]+))x");
  std::smatch match;
  if (!std::regex_search(bounds, match, pattern) || match[1].str() == "null") return -1;
  return std::stoll(match[1].str(), nullptr, 10);
}

}  // namespace

// `seg` is indexed by chunk, frame, then local speaker, and `hard` by chunk, then local speaker; a
// negative id leaves that speaker out of the clusters. `speech` tells silence apart from an empty
// result that has another cause, such as a cap of 0.
std::vector<DiarizationSegment> decode_segments(const DecodeConfig& c,
                                                const std::vector<float>& seg,
                                                const std::vector<int8_t>& hard, int num_chunks,
                                                int F, int S, bool& speech) {
  speech = false;
  const size_t chunks = static_cast<size_t>(num_chunks);
  const size_t frames = static_cast<size_t>(F);
  const size_t locals = static_cast<size_t>(S);

  // Speaker count: local counts averaged over the chunks covering each output frame.
  std::vector<float> local_count(chunks * frames, 0.0f);
  // A NaN in one slot makes the whole sum NaN, so `aggregate` ignores that chunk for the frame.
  for (size_t i = 0; i < chunks * frames; ++i)
    for (size_t s = 0; s < locals; ++s) local_count[i] += seg[i * locals + s];
  const std::vector<float> averaged = aggregate(c, local_count, num_chunks, F, 1, true);
  std::vector<uint8_t> count(averaged.size());
  bool any = false;
  for (size_t t = 0; t < averaged.size(); ++t) {
    // Chunks counting 1, 2 and 2 speakers average 1.67 and give 2; counts of 0 and 1 average 0.5
    // and give 0.
    const float r = std::nearbyint(averaged[t]);
    count[t] = static_cast<uint8_t>(std::clamp(r, 0.0f, 255.0f));
    any = any || count[t] > 0;
  }
  // Returns before the cluster ids are examined, so silence with no assigned cluster does not
  // throw.
  if (count.empty() || !any) return {};
  speech = true;

  const long long cap = max_speakers_cap(c.speaker_bounds_json);
  if (cap >= 0)
    for (uint8_t& v : count) v = static_cast<uint8_t>(std::min<long long>(v, cap));

  int max_id = -1;
  for (int8_t id : hard) max_id = std::max<int>(max_id, id);
  if (max_id < 0) throw std::runtime_error("hard_clusters: no cluster id >= 0");
  // Ids 0 and 2 give three columns; the unused column 1 stays NaN and sums to 0.
  const size_t K = static_cast<size_t>(max_id) + 1;
  // Keeps a frame from asking for more speakers than there are clusters.
  for (uint8_t& v : count) v = static_cast<uint8_t>(std::min<size_t>(v, K));

  // Reconstruction: per chunk and cluster, the most active of its local speakers.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> clustered(chunks * frames * K, nan);
  for (size_t ch = 0; ch < chunks; ++ch) {
    for (size_t k = 0; k < K; ++k) {
      bool present = false;
      for (size_t s = 0; s < locals; ++s) present = present || hard[ch * locals + s] == static_cast<int>(k);
      if (!present) continue;
      for (size_t f = 0; f < frames; ++f) {
        float best = nan;
        for (size_t s = 0; s < locals; ++s) {
          if (hard[ch * locals + s] != static_cast<int>(k)) continue;
          const float v = seg[(ch * frames + f) * locals + s];
          if (std::isnan(v)) continue;
          // The `isnan` test lets the first value in, as comparing with NaN is false. Two slots of
          // one cluster at 0.3 and 0.8 give 0.8, not 1.1.
          if (std::isnan(best) || v > best) best = v;
        }
        clustered[(ch * frames + f) * K + k] = best;
      }
    }
  }
  // Summed, not averaged, so a cluster heard in more of the overlapping chunks ranks higher: 0.6
  // in three chunks makes 1.8 and beats 0.9 in one.
  std::vector<float> activations = aggregate(c, clustered, num_chunks, F, static_cast<int>(K), false);
  // Both arrays come from the same chunk grid, so cropping them to their common extent
  // keeps every row.
  const size_t T = std::min(activations.size() / K, count.size());

  // Binarisation: the `count` most active clusters of every frame.
  std::vector<float> binary(T * K, 0.0f);
  std::vector<size_t> order(K);
  for (size_t t = 0; t < T; ++t) {
    std::iota(order.begin(), order.end(), 0);
    const float* row = activations.data() + t * K;
    // The stable sort gives ties to the lower cluster id. `aggregate` skips NaN inputs, which
    // would break the ordering.
    std::stable_sort(order.begin(), order.end(), [row](size_t a, size_t b) { return row[a] > row[b]; });
    for (size_t r = 0; r < std::min<size_t>(K, count[t]); ++r) binary[t * K + order[r]] = 1.0f;
  }

  std::vector<DiarizationSegment> result;
  for (size_t k = 0; k < K; ++k) {
    std::vector<DiarizationSegment> segs;
    auto middle = [&](size_t t) {
      return c.start_time + static_cast<double>(t) * c.receptive_field_step + 0.5 * c.receptive_field_duration;
    };
    // Testing `T` first avoids reading an empty array.
    bool active = T > 0 && binary[k] > 0.5f;
    double start = active ? middle(0) : 0.0;
    for (size_t t = 1; t < T; ++t) {
      const float x = binary[t * K + k];
      if (active && x < 0.5f) {
        // A run ends at the middle of the first inactive frame, so frames 2 to 4 span three steps.
        // A run still open at the end stops at the last frame's middle.
        segs.push_back({start, middle(t), static_cast<int32_t>(k)});
        active = false;
      } else if (!active && x > 0.5f) {
        start = middle(t);
        active = true;
      }
    }
    if (active) segs.push_back({start, middle(T - 1), static_cast<int32_t>(k)});

    auto too_short = [&](const DiarizationSegment& s) {
      // The small tolerance keeps a segment of exactly the minimum length from being dropped
      // through rounding.
      return std::max(0.0, s.end - s.start) < c.min_duration_on - 1e-12;
    };
    if (c.min_duration_off > 0.0) {
      // Pauses are filled before short segments are removed, so fragments can survive together.
      // With both minimums at 0.5, 0 to 0.375 and 0.5 to 0.875 join into 0 to 0.875; removing
      // first would lose both.
      segs = segment_support(segment_support(std::move(segs), c.min_duration_off), 0.0);
      std::erase_if(segs, too_short);
    } else if (c.min_duration_on > 0.0) {
      std::erase_if(segs, too_short);
    }
    result.insert(result.end(), segs.begin(), segs.end());
  }
  // Segments were collected cluster by cluster, so they need sorting by time; the further keys
  // make the order of ties definite.
  std::sort(result.begin(), result.end(), [](const DiarizationSegment& a, const DiarizationSegment& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end < b.end;
    return a.speaker < b.speaker;
  });
  return result;
}

}  // namespace zezizirad
