// From per-chunk local speakers assigned to global clusters to speaker segments on
// one time line: speaker counting, overlap-add reconstruction, binarisation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zezizirad {

struct DiarizationSegment {
  double start = 0.0;  // seconds on the caller's time line
  double end = 0.0;
  int32_t speaker = 0;  // global cluster index
  bool operator==(const DiarizationSegment&) const = default;
};

struct DiarizationProfile {
  int32_t num_chunks = 0;
  int32_t num_frames = 0;
  int32_t num_local_speakers = 0;
  double clustering_seconds = 0.0;
  double decode_seconds = 0.0;
  double tail_analysis_seconds = 0.0;
};

// The chunk and output-frame grids and the post-processing durations.
struct DecodeConfig {
  double start_time = 0.0;                 // time of chunk 0's first sample
  double chunk_step = 1.0;                 // seconds between chunk starts
  double chunk_duration = 10.0;
  double receptive_field_duration = 0.0619375;
  double receptive_field_step = 0.016875;
  double min_duration_off = 0.0;
  double min_duration_on = 0.0;
  std::string speaker_bounds_json;         // "max_speakers" caps the speaker count
};

// Closest output frame of time t.
int64_t closest_output_frame(const DecodeConfig& config, double t);
// Number of output frames covered by `num_chunks` chunks.
int64_t output_frame_count(const DecodeConfig& config, int num_chunks);

// Overlap-adds per-chunk scores (num_chunks x frames x columns, NaN = no
// contribution) onto the output frame grid; average or sum mode. Cells no chunk
// covered are 0.
std::vector<float> aggregate(const DecodeConfig& config, const std::vector<float>& scores,
                             int num_chunks, int frames, int columns, bool average);

// Segments of one speaker joined across gaps shorter than `collar`.
std::vector<DiarizationSegment> segment_support(std::vector<DiarizationSegment> segments,
                                                double collar);

// Decodes segmentations (num_chunks x frames x local speakers) with their hard
// clusters (num_chunks x local speakers; negative = unassigned) into segments
// sorted by start, end, speaker. `speech` is set to false, and the result is
// empty, when no frame counts any speaker.
std::vector<DiarizationSegment> decode_segments(const DecodeConfig& config,
                                                const std::vector<float>& segmentations,
                                                const std::vector<int8_t>& hard_clusters,
                                                int num_chunks, int frames, int local_speakers,
                                                bool& speech);

}  // namespace zezizirad
