// The whole configuration of one Transcriber, and the parser that applies the loader's
// lower-cased (name, value) option pairs to it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "larkspur-utils/file_information.h"
#include "speaker-diarizer/speaker_diarizer.h"

namespace larkspur {

struct TranscriberOptions {
  // 0: model files from a folder; 1: three model buffers in memory; 2: named model files in
  // memory (`model_files`); 3: no speech model.
  int32_t model_source = 0;
  const char* model_path = nullptr;  // not owned
  uint32_t model_arch = 0xFFFFFFFFu;  // no architecture
  FileInformationMap model_files;
  const uint8_t* encoder_model_data = nullptr;
  uint64_t encoder_model_size = 0;
  const uint8_t* decoder_model_data = nullptr;
  uint64_t decoder_model_size = 0;
  const uint8_t* tokenizer_data = nullptr;
  uint64_t tokenizer_size = 0;
  std::string spelling_model_path;
  const uint8_t* spelling_model_data = nullptr;
  uint64_t spelling_model_size = 0;
  bool identify_speakers = false;
  std::string diarization_model_dir;
  ModelSource segmentation_model;
  ModelSource embedding_model;
  float transcription_interval = 0.5f;
  float vad_threshold = 0.5f;
  float vad_window_duration = 0.5f;
  int32_t vad_hop_size = 512;
  uint64_t vad_look_behind_sample_count = 8192;
  float vad_max_segment_duration = 15.0f;
  float max_tokens_per_second = 6.5f;
  bool use_speculative_decoding = true;
  bool decode_incomplete_lines = true;
  std::vector<std::string> keyterms;
  float keyterm_boost = 2.0f;
  std::string context;
  int32_t context_max_terms = 0;
  float diarization_cluster_cadence = 2.0f;
  float diarization_analyze_cadence = 0.0f;
  float diarization_cluster_window_sec = 120.0f;
  std::string save_input_wav_path;
  bool log_ort_run = false;
  std::vector<std::string> ort_providers;
  std::string coreml_cache_dir;
  bool return_audio_data = true;
  bool log_output_text = false;
  bool word_timestamps = false;
  // All streams decode in one shared context, rebuilt from a segment's first sample
  // whenever another segment was decoded in between. Not an option key: it gives the same
  // lines at a higher cost, and tests compare the two.
  bool shared_decoding_state = false;
};

// Most samples the voice activity detector steps by: its model reads one 512-sample window.
inline constexpr int32_t kMaxVadHopSize = 512;

using TranscriberOptionPairs = std::vector<std::pair<std::string, std::string>>;

// Applies the pairs in order (a later pair overrides an earlier one), then checks the
// result with validate_transcriber_options. Throws std::runtime_error at the first pair
// it cannot apply ("Unknown transcriber option: ..." or the value reader's message); the
// pairs before it stay applied.
void apply_transcriber_options(TranscriberOptions& options, const TranscriberOptionPairs& pairs);

// Refuses values the voice activity detector and the decoder cannot use: a window or hop
// that would divide by zero, a hop above the detector's window, a look-behind shorter than
// a hop, NaN, or values whose sample or token counts cannot be represented. Throws
// std::runtime_error("Invalid transcriber option: '<key>', value=<v>: <reason>").
void validate_transcriber_options(const TranscriberOptions& options);

// A comma-separated term list: pieces trimmed of spaces and tabs, empty pieces dropped.
std::vector<std::string> parse_term_list(const std::string& text);

}  // namespace larkspur
