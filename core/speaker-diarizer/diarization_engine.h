// The model-bearing core of speaker diarization: loads the segmentation and the
// speaker-embedding models, holds the pipeline configuration, and runs the
// per-chunk operations (segmentation, one embedding per local speaker) and the
// clustering and decoding of a run of chunks.
//
// Not safe for concurrent use: the owner serialises every call.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "speaker-diarizer/decoding.h"
#include "speaker-diarizer/hard_vbx.h"
#include "speaker-diarizer/plda.h"
#include "speaker-diarizer/speaker_diarizer.h"

namespace zezizirad {

using ModelSource = larkspur::ModelSource;
using clustering_vbx::VbxClusteringParams;

struct ModelSources {
  ModelSource segmentation;
  ModelSource embedding;
};

// Owning handles of ONNX Runtime objects.
struct OrtDeleter {
  void operator()(OrtEnv* p) const;
  void operator()(OrtSessionOptions* p) const;
  void operator()(OrtSession* p) const;
  void operator()(OrtMemoryInfo* p) const;
};
using OrtEnvPtr = std::unique_ptr<OrtEnv, OrtDeleter>;
using OrtSessionOptionsPtr = std::unique_ptr<OrtSessionOptions, OrtDeleter>;
using OrtSessionPtr = std::unique_ptr<OrtSession, OrtDeleter>;
using OrtMemoryInfoPtr = std::unique_ptr<OrtMemoryInfo, OrtDeleter>;

const OrtApi& ort_api();
// Throws std::runtime_error with ONNX Runtime's message when `status` is an error.
void ort_check(OrtStatus* status);

// Throws the "Speaker diarization needs the ... model" error when the source
// has neither a path nor a buffer.
void require_model(const ModelSource& source, const char* what);
OrtSessionPtr make_segmentation_session(OrtEnv* env, OrtSessionOptions* options,
                                        const ModelSource& source);
OrtSessionPtr make_embedding_session(OrtEnv* env, OrtSessionOptions* options,
                                     const ModelSource& source);

namespace embedding_ort {
bool embedding_json_inputs_fbank_first(const std::string& json);
// Runs the embedding model; copies the first `embedding_dim` output values to
// `out`. Throws when the output holds fewer values.
void run_embedding_ort(OrtSession* session, OrtMemoryInfo* memory_info, OrtAllocator* allocator,
                       bool fbank_first, const float* fbank, int fbank_frames, int mel_bins,
                       const float* weights, int weight_count, float* out, int embedding_dim);
int discover_min_num_samples_embedding(OrtSession* session, OrtMemoryInfo* memory_info,
                                       OrtAllocator* allocator, bool fbank_first, int sample_rate,
                                       int mel_bins, float frame_length_ms, float frame_shift_ms,
                                       int embedding_dim);
}  // namespace embedding_ort

// Wall time spent in model runs (segmentation, filter bank and embedding) by all
// engines of the process, in nanoseconds; for measuring what lies around them.
int64_t model_run_nanoseconds();

class ZezIziradEngine {
 public:
  explicit ZezIziradEngine(const ModelSources& sources);
  ~ZezIziradEngine();
  ZezIziradEngine(const ZezIziradEngine&) = delete;
  ZezIziradEngine& operator=(const ZezIziradEngine&) = delete;

  // num_channels x chunk_num_samples floats; positions outside [0, num_samples)
  // are zero.
  static std::vector<float> extract_chunk_audio(const float* audio, int64_t num_samples,
                                                int64_t start, int chunk_num_samples,
                                                int num_channels);
  // num_frames x num_local_speakers activity, frame-major.
  std::vector<float> run_segmentation_ort_single(const float* chunk);
  // num_local_speakers x embedding_dim, speaker-major; NaN rows for silent speakers.
  std::vector<float> run_embedding_ort_single(const float* mono_chunk, const float* segmentation);
  std::vector<DiarizationSegment> cluster_and_decode(const std::vector<float>& segmentations,
                                                     const std::vector<float>& embeddings,
                                                     int num_chunks, DiarizationProfile& profile,
                                                     double chunk_step, double start_time);

  std::string speaker_bounds_json;
  int32_t sample_rate = 0;
  int32_t num_channels = 0;
  int32_t chunk_num_samples = 0;
  bool export_includes_powerset_to_multilabel = false;
  double chunk_step_sec = 0.0;
  double chunk_duration_sec = 0.0;
  int32_t num_frames = 0;
  int32_t num_local_speakers = 0;
  double receptive_field_duration = 0.0;
  double receptive_field_step = 0.0;
  double min_duration_off = 0.0;
  double min_duration_on = 0.0;
  int32_t embedding_sample_rate = 16000;
  int32_t num_mel_bins = 80;
  float frame_length_ms = 25.0f;
  float frame_shift_ms = 10.0f;
  int32_t embedding_dim = 256;
  bool embedding_exclude_overlap = false;
  int32_t min_num_samples = 800;
  bool fbank_first = true;
  VbxClusteringParams vbx_params;

 private:
  void init_config_and_models(const ModelSource& embedding);

  OrtEnvPtr env_;
  OrtSessionOptionsPtr session_options_;
  OrtSessionPtr segmentation_session_;
  OrtMemoryInfoPtr memory_info_;
  OrtAllocator* allocator_ = nullptr;  // ONNX Runtime's default allocator, borrowed
  std::string segmentation_input_name_;
  std::string segmentation_output_name_;
  OrtSessionPtr embedding_session_;
  std::unique_ptr<plda_vbx::PldaModel> plda_;
};

}  // namespace zezizirad
