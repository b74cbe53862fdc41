/*
 * Runs two ONNX models over audio chunks and turns their results into speaker segments. The
 * constructor loads the models, reads embedded configuration tables and searches for the embedding
 * model's minimum sample count. Per chunk, extract_chunk_audio cuts the samples,
 * run_segmentation_ort_single scores the local speakers in each frame, and
 * run_embedding_ort_single computes a vector for each active one. cluster_and_decode takes the
 * collected scores and vectors of a run of chunks. A segmentation call must come before the
 * embedding and decoding steps, since it stores num_frames and num_local_speakers, which both
 * require.
 */
#include "speaker-diarizer/diarization_engine.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "larkspur-utils/file_information.h"
#include "ort-utils/ort_api.h"
#include "ort-utils/ort_session.h"
#include "speaker-diarizer/engine_config.h"
#include "speaker-diarizer/fbank.h"
#include "speaker-diarizer/plda_params.h"
#include "speaker-diarizer/resample.h"

namespace zezizirad {

const OrtApi& ort_api() {
  const OrtApi* api = larkspur::ort_api();
  if (api == nullptr) throw std::runtime_error("ONNX Runtime does not serve the API version the core needs");
  return *api;
}

void ort_check(OrtStatus* status) {
  if (status == nullptr) return;
  // The text belongs to the status, so it is copied before the release. This function consumes the
  // status, and a caller must not release it again.
  std::string message = ort_api().GetErrorMessage(status);
  ort_api().ReleaseStatus(status);
  throw std::runtime_error(message);
}

// A unique_ptr does not call its deleter for a null handle, so members still unset when the
// constructor throws release nothing.
void OrtDeleter::operator()(OrtEnv* p) const { ort_api().ReleaseEnv(p); }
void OrtDeleter::operator()(OrtSessionOptions* p) const { ort_api().ReleaseSessionOptions(p); }
void OrtDeleter::operator()(OrtSession* p) const { ort_api().ReleaseSession(p); }
void OrtDeleter::operator()(OrtMemoryInfo* p) const { ort_api().ReleaseMemoryInfo(p); }

namespace {

// Shared by all engines of the process, hence atomic. It is not reset, so a span is measured by
// subtracting two readings.
std::atomic<int64_t> model_run_nanos{0};

// Adds the lifetime of the object to the model-run time.
class ModelRunTimer {
 public:
  ModelRunTimer() : start_(std::chrono::steady_clock::now()) {}
  // Being a destructor, this also adds the time of calls that return early or throw. The probe
  // runs in discover_min_num_samples_embedding create no timer and are not counted.
  ~ModelRunTimer() {
    model_run_nanos += std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - start_)
                           .count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

struct ValueDeleter {
  void operator()(OrtValue* v) const { ort_api().ReleaseValue(v); }
};
using OrtValuePtr = std::unique_ptr<OrtValue, ValueDeleter>;

// Both conditions are needed: a pointer with size 0 counts as no buffer, and the source then
// depends on its path.
bool has_buffer(const ModelSource& s) { return s.data != nullptr && s.size > 0; }

// Builds a session from memory or from a file; what names the model in error messages. Sources
// with neither a buffer nor a path are rejected first.
OrtSessionPtr make_session(OrtEnv* env, OrtSessionOptions* options, const ModelSource& source,
                           const char* what) {
  require_model(source, what);
  OrtSession* session = nullptr;
  // A buffer takes precedence, so the path is ignored when both are given.
  if (has_buffer(source)) {
    ort_check(ort_api().CreateSessionFromArray(env, source.data, static_cast<size_t>(source.size),
                                               options, &session));
  } else {
    // A FIFO or a device in place of the model file is refused instead of read or waited on.
    uint64_t size = 0;
    std::string problem;
    const int fd = larkspur::open_model_file(source.path, larkspur::kMaxModelFileBytes, &size, &problem);
    if (fd < 0) throw std::runtime_error(std::string(what) + " model " + source.path + ": " + problem);
    ::close(fd);
    ort_check(ort_api().CreateSession(env, source.path.c_str(), options, &session));
  }
  return OrtSessionPtr(session);
}

// Name of input or output `index`, copied out of the allocator's buffer.
std::string io_name(OrtSession* session, OrtAllocator* allocator, bool input, size_t index) {
  char* raw = nullptr;
  ort_check(input ? ort_api().SessionGetInputName(session, index, allocator, &raw)
                  : ort_api().SessionGetOutputName(session, index, allocator, &raw));
  // The allocator owns the raw name, so it is copied before AllocatorFree and the result stays
  // valid on its own.
  std::string name(raw);
  ort_check(ort_api().AllocatorFree(allocator, raw));
  return name;
}

// Makes a tensor over the caller's memory without copying it, so the data must outlive the
// returned value. The const_cast is there because the C API takes a mutable pointer; this file
// passes such tensors only as model inputs.
OrtValuePtr wrap(OrtMemoryInfo* memory, const float* data, size_t count, const int64_t* shape,
                 size_t rank) {
  OrtValue* value = nullptr;
  ort_check(ort_api().CreateTensorWithDataAsOrtValue(
      memory, const_cast<float*>(data), count * sizeof(float), shape, rank,
      ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &value));
  return OrtValuePtr(value);
}

// Shape of a tensor value.
std::vector<int64_t> tensor_shape(const OrtValue* value) {
  OrtTensorTypeAndShapeInfo* info = nullptr;
  ort_check(ort_api().GetTensorTypeAndShape(value, &info));
  size_t rank = 0;
  // The status is held back instead of checked at once, so that info is released on failure too.
  // If the count fails, rank stays 0, GetDimensions is skipped and ort_check throws after the
  // release.
  OrtStatus* status = ort_api().GetDimensionsCount(info, &rank);
  std::vector<int64_t> dims(rank);
  if (status == nullptr && rank > 0) status = ort_api().GetDimensions(info, dims.data(), rank);
  ort_api().ReleaseTensorTypeAndShapeInfo(info);
  ort_check(status);
  return dims;
}

size_t element_count(const OrtValue* value) {
  OrtTensorTypeAndShapeInfo* info = nullptr;
  ort_check(ort_api().GetTensorTypeAndShape(value, &info));
  size_t count = 0;
  OrtStatus* status = ort_api().GetTensorShapeElementCount(info, &count);
  ort_api().ReleaseTensorTypeAndShapeInfo(info);
  ort_check(status);
  return count;
}

// The pointer refers to memory inside the value and is valid only as long as the value lives, so
// callers copy the floats out first.
const float* tensor_floats(OrtValue* value) {
  float* data = nullptr;
  ort_check(ort_api().GetTensorMutableData(value, reinterpret_cast<void**>(&data)));
  return data;
}

}  // namespace

int64_t model_run_nanoseconds() { return model_run_nanos.load(); }

void require_model(const ModelSource& source, const char* what) {
  if (source.path.empty() && !has_buffer(source))
    throw std::runtime_error(std::string("Speaker diarization needs the ") + what +
                             " model, which is no longer compiled into the library. Download the "
                             "diarization models and pass the directory holding them (see "
                             "docs/diarization-models.md).");
}

OrtSessionPtr make_segmentation_session(OrtEnv* env, OrtSessionOptions* options,
                                        const ModelSource& source) {
  return make_session(env, options, source, "segmentation");
}

OrtSessionPtr make_embedding_session(OrtEnv* env, OrtSessionOptions* options,
                                     const ModelSource& source) {
  return make_session(env, options, source, "speaker embedding");
}

namespace embedding_ort {

// Compares text positions after the input_names key instead of parsing the JSON. For ["weights",
// "fbank"] the result is false; if the key or either name is not found, it is true.
bool embedding_json_inputs_fbank_first(const std::string& json) {
  const size_t inputs = json.find("\"input_names\"");
  if (inputs == std::string::npos) return true;
  const size_t fbank = json.find("\"fbank\"", inputs);
  const size_t weights = json.find("\"weights\"", inputs);
  if (fbank == std::string::npos || weights == std::string::npos) return true;
  return fbank < weights;
}

// Feeds one feature matrix and one weight vector to the model as a batch of one. The two lengths
// are passed separately: run_embedding_ort_single gives filter-bank frames for one and
// segmentation frames for the other, while the probe uses the same count for both.
void run_embedding_ort(OrtSession* session, OrtMemoryInfo* memory_info, OrtAllocator* allocator,
                       bool fbank_first, const float* fbank, int fbank_frames, int mel_bins,
                       const float* weights, int weight_count, float* out, int embedding_dim) {
  const std::string in0 = io_name(session, allocator, true, 0);
  const std::string in1 = io_name(session, allocator, true, 1);
  const std::string out0 = io_name(session, allocator, false, 0);
  const int64_t fbank_shape[3] = {1, fbank_frames, mel_bins};
  const int64_t weight_shape[2] = {1, weight_count};
  OrtValuePtr fbank_value = wrap(memory_info, fbank,
                                 static_cast<size_t>(fbank_frames) * static_cast<size_t>(mel_bins),
                                 fbank_shape, 3);
  OrtValuePtr weight_value = wrap(memory_info, weights, static_cast<size_t>(weight_count), weight_shape, 2);
  const char* input_names[2] = {in0.c_str(), in1.c_str()};
  // Tensors are matched to inputs by position, not by name. fbank_first must therefore agree with
  // the session's input order, or each tensor is fed under the other's name.
  const OrtValue* inputs[2] = {fbank_first ? fbank_value.get() : weight_value.get(),
                               fbank_first ? weight_value.get() : fbank_value.get()};
  const char* output_names[1] = {out0.c_str()};
  OrtValue* raw_output = nullptr;
  ort_check(ort_api().Run(session, nullptr, input_names, inputs, 2, output_names, 1, &raw_output));
  OrtValuePtr output(raw_output);
  // A model whose output is shorter than an embedding is refused before anything is read.
  const size_t available = element_count(output.get());
  if (embedding_dim > 0 && available < static_cast<size_t>(embedding_dim))
    throw std::runtime_error("embedding model output holds " + std::to_string(available) +
                             " values, fewer than the embedding size " +
                             std::to_string(embedding_dim));
  const float* data = tensor_floats(output.get());
  for (int i = 0; i < embedding_dim; ++i) out[i] = data[i];
}

// Bisects for the shortest sample count that yields at least one feature frame and a finite
// embedding. This assumes that a length which works implies that longer ones work too.
int discover_min_num_samples_embedding(OrtSession* session, OrtMemoryInfo* memory_info,
                                       OrtAllocator* allocator, bool fbank_first, int sample_rate,
                                       int mel_bins, float frame_length_ms, float frame_shift_ms,
                                       int embedding_dim) {
  // The upper bound is half a second of audio and is returned untested if every probe fails. At
  // 16000 Hz the search starts between 2 and 8000 and probes 4001 first; if that passes, 2001
  // comes next.
  int upper = sample_rate / 2;
  if (upper < 4) upper = 3;
  int lower = 2;
  // Below 8 Hz the upper bound has just been set to 3, which leaves nothing between the bounds to
  // probe.
  if (sample_rate < 8) return upper;
  std::vector<float> embedding(static_cast<size_t>(std::max(embedding_dim, 0)));
  // In this loop, lower is a length treated as too short and upper is the best candidate so far.
  // It stops when they are adjacent, and upper is the answer.
  while (lower + 1 < upper) {
    const int middle = (lower + upper) / 2;
    std::vector<float> probe(static_cast<size_t>(middle));
    // A fixed pattern between -0.06 and 0.06 makes the search repeatable and keeps the probe from
    // being pure silence. Unsigned arithmetic makes an overflow of the product well defined.
    for (uint32_t i = 0; i < static_cast<uint32_t>(middle); ++i)
      probe[i] = (static_cast<float>((i * 7919u) % 13u) - 6.0f) * 0.01f;
    std::vector<float> features;
    int frames = 0, bins = 0;
    fbank::wespeaker_like_fbank(static_cast<float>(sample_rate), mel_bins, frame_length_ms,
                                frame_shift_ms, probe.data(), middle, features, frames, bins);
    // Without a feature frame there is nothing to feed the model, so this length counts as too
    // short without a run.
    if (frames < 1 || bins < 1) {
      lower = middle;
      continue;
    }
    std::vector<float> weights(static_cast<size_t>(frames), 1.0f);
    run_embedding_ort(session, memory_info, allocator, fbank_first, features.data(), frames, bins,
                      weights.data(), frames, embedding.data(), embedding_dim);
    bool finite = true;
    for (float v : embedding) finite = finite && std::isfinite(v);
    if (embedding_dim >= 1 && !finite)
      lower = middle;
    else
      upper = middle;
  }
  return upper;
}

}  // namespace embedding_ort

// The order matters: both sessions need the environment and options, and init_config_and_models
// also uses memory_info_ and allocator_ for its probe runs. Each raw handle moves into its owning
// member before the next call that can throw, so a failure releases what was already created.
ZezIziradEngine::ZezIziradEngine(const ModelSources& sources) {
  const OrtApi& api = ort_api();
  OrtEnv* env = nullptr;
  ort_check(api.CreateEnv(ORT_LOGGING_LEVEL_WARNING, "zezizirad", &env));
  env_.reset(env);
  OrtSessionOptions* options = nullptr;
  ort_check(api.CreateSessionOptions(&options));
  session_options_.reset(options);
  larkspur::ort_maybe_force_single_thread(&api, session_options_.get());
  segmentation_session_ = make_segmentation_session(env_.get(), session_options_.get(), sources.segmentation);
  OrtMemoryInfo* memory = nullptr;
  ort_check(api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
  memory_info_.reset(memory);
  ort_check(api.GetAllocatorWithDefaultOptions(&allocator_));
  // The names are kept as members because segmentation runs once per chunk and then needs no
  // lookup.
  segmentation_input_name_ = io_name(segmentation_session_.get(), allocator_, true, 0);
  segmentation_output_name_ = io_name(segmentation_session_.get(), allocator_, false, 0);
  // Defaults before the tables are read.
  embedding_sample_rate = 16000;
  num_mel_bins = 80;
  frame_length_ms = 25.0f;
  frame_shift_ms = 10.0f;
  embedding_dim = 256;
  embedding_exclude_overlap = false;
  min_num_samples = 800;
  fbank_first = true;
  vbx_params = VbxClusteringParams{};
  init_config_and_models(sources.embedding);
}

// Members are destroyed in reverse order of declaration, so both sessions go before the options
// and the environment they were created from. Keep env_ declared first.
ZezIziradEngine::~ZezIziradEngine() = default;

// Fills the public settings from the embedded tables, then loads the embedding model. The audio
// and feature settings must be read before the probe, and lda_dimension before the PLDA arrays are
// loaded.
void ZezIziradEngine::init_config_and_models(const ModelSource& embedding) {
  namespace tables = embedded_community1;
  const std::string seg(tables::segmentation_json, tables::segmentation_json_size);
  sample_rate = static_cast<int32_t>(json_number(seg, "sample_rate"));
  num_channels = static_cast<int32_t>(json_number(seg, "num_channels"));
  chunk_num_samples = static_cast<int32_t>(json_number(seg, "chunk_num_samples"));
  export_includes_powerset_to_multilabel = json_bool(seg, "export_includes_powerset_to_multilabel");
  const double duration = json_number(seg, "chunk_duration_sec");
  // The default step is a tenth of the chunk, so 10 s chunks start 1 s apart, unless the table
  // holds its own step.
  chunk_step_sec = 0.1 * duration;
  json_number_if_present(seg, "chunk_step_sec", chunk_step_sec);
  chunk_duration_sec = duration;

  const std::string rf(tables::receptive_field_json, tables::receptive_field_json_size);
  receptive_field_duration = json_number(rf, "duration");
  receptive_field_step = json_number(rf, "step");

  const std::string pipeline(tables::pipeline_snapshot_json, tables::pipeline_snapshot_json_size);
  json_number_if_present(pipeline, "segmentation\\.min_duration_off", min_duration_off);
  json_number_if_present(pipeline, "segmentation\\.min_duration_on", min_duration_on);
  json_bool_if_present(pipeline, "embedding_exclude_overlap", embedding_exclude_overlap);
  json_number_if_present(pipeline, "clustering\\.threshold", vbx_params.threshold);
  json_number_if_present(pipeline, "clustering\\.Fa", vbx_params.fa);
  json_number_if_present(pipeline, "clustering\\.Fb", vbx_params.fb);
  // The helper works on a long long, so the value passes through this temporary and is narrowed to
  // int only when the key was found.
  long long lda = vbx_params.lda_dimension;
  if (json_int_if_present(pipeline, "clustering\\.lda_dimension", lda))
    vbx_params.lda_dimension = static_cast<int>(lda);

  // Handed on unparsed to the decoder in cluster_and_decode, where its max_speakers entry caps the
  // speakers per frame.
  speaker_bounds_json.assign(tables::golden_speaker_bounds_json, tables::golden_speaker_bounds_json_size);

  const std::string emb(tables::embedding_json, tables::embedding_json_size);
  embedding_sample_rate = static_cast<int32_t>(json_number(emb, "sample_rate"));
  num_mel_bins = static_cast<int32_t>(json_number(emb, "num_mel_bins"));
  frame_length_ms = static_cast<float>(json_number(emb, "frame_length_ms"));
  frame_shift_ms = static_cast<float>(json_number(emb, "frame_shift_ms"));
  embedding_dim = static_cast<int32_t>(json_number(emb, "embedding_dim"));
  fbank_first = embedding_ort::embedding_json_inputs_fbank_first(emb);

  embedding_session_ = make_embedding_session(env_.get(), session_options_.get(), embedding);
  min_num_samples = embedding_ort::discover_min_num_samples_embedding(
      embedding_session_.get(), memory_info_.get(), allocator_, fbank_first, embedding_sample_rate,
      num_mel_bins, frame_length_ms, frame_shift_ms, embedding_dim);

  plda_ = std::make_unique<plda_vbx::PldaModel>();
  plda_->load_from_arrays(tables::xvec_mean1, 256, tables::xvec_mean2, 128, tables::xvec_lda, 256,
                          128, tables::plda_mu, 128, tables::plda_tr, 128, tables::plda_psi, 128,
                          vbx_params.lda_dimension);
  // These limits leave clustering practically unbounded above; a cap in speaker_bounds_json takes
  // effect later, during decoding.
  vbx_params.min_speakers = 1;
  vbx_params.max_speakers = 1000000000;
  vbx_params.num_speakers = -1;
}

// Audio is a single channel, and its samples are repeated in every output channel. A null pointer
// gives silence of the full size.
std::vector<float> ZezIziradEngine::extract_chunk_audio(const float* audio, int64_t num_samples,
                                                        int64_t start, int chunk_num_samples,
                                                        int num_channels) {
  const size_t chunk = static_cast<size_t>(std::max(chunk_num_samples, 0));
  std::vector<float> out(static_cast<size_t>(std::max(num_channels, 0)) * chunk, 0.0f);
  if (audio == nullptr) return out;
  for (size_t c = 0; c < static_cast<size_t>(std::max(num_channels, 0)); ++c)
    for (size_t j = 0; j < chunk; ++j) {
      // The index may be negative or run past the end, and such positions keep their zero. With 5
      // samples, a start of 3 and a chunk of 4, the output is samples 3 and 4 followed by two
      // zeros.
      const int64_t i = start + static_cast<int64_t>(j);
      if (i >= 0 && i < num_samples) out[c * chunk + j] = audio[i];
    }
  return out;
}

// The chunk must hold num_channels times chunk_num_samples floats laid out channel after channel,
// as extract_chunk_audio returns them.
std::vector<float> ZezIziradEngine::run_segmentation_ort_single(const float* chunk) {
  const ModelRunTimer timer;
  const int64_t shape[3] = {1, num_channels, chunk_num_samples};
  OrtValuePtr input = wrap(memory_info_.get(), chunk,
                           static_cast<size_t>(num_channels) * static_cast<size_t>(chunk_num_samples),
                           shape, 3);
  const char* input_names[1] = {segmentation_input_name_.c_str()};
  const char* output_names[1] = {segmentation_output_name_.c_str()};
  const OrtValue* inputs[1] = {input.get()};
  OrtValue* raw_output = nullptr;
  ort_check(ort_api().Run(segmentation_session_.get(), nullptr, input_names, inputs, 1,
                          output_names, 1, &raw_output));
  OrtValuePtr output(raw_output);
  const std::vector<int64_t> dims = tensor_shape(output.get());
  if (dims.size() != 3 || dims[0] != 1) throw std::runtime_error("unexpected ORT output rank");
  // The bounds are checked before the casts below, so that a dimension cannot be truncated when
  // stored as int32_t.
  if (dims[1] < 0 || dims[2] < 0 || dims[1] > std::numeric_limits<int32_t>::max() ||
      dims[2] > std::numeric_limits<int32_t>::max())
    throw std::runtime_error("unexpected ORT output rank");
  // Zero means that the dimensions are not known yet. The first run fixes them, and later runs
  // must match, because scores of all chunks are joined into one array with a single stride.
  if (num_frames == 0) {
    num_frames = static_cast<int32_t>(dims[1]);
    num_local_speakers = static_cast<int32_t>(dims[2]);
  } else if (dims[1] != num_frames || dims[2] != num_local_speakers) {
    throw std::runtime_error("ORT output shape changed across chunks");
  }
  const float* data = tensor_floats(output.get());
  // Copied because the floats belong to output, which is released on return.
  return std::vector<float>(data, data + dims[1] * dims[2]);
}

// Uses the segmentation scores as per-frame weights, so one chunk of audio yields a separate
// vector for each local speaker.
std::vector<float> ZezIziradEngine::run_embedding_ort_single(const float* mono_chunk,
                                                             const float* segmentation) {
  const ModelRunTimer timer;
  const int F = num_frames, S = num_local_speakers;
  if (F < 1 || S < 1)
    throw std::runtime_error("run_embedding_ort_single: call run_segmentation_ort_single first");
  const size_t frames = static_cast<size_t>(F), speakers = static_cast<size_t>(S);
  // Rows start as NaN and only active speakers overwrite theirs, so a silent speaker can be told
  // from a real vector.
  std::vector<float> result(speakers * static_cast<size_t>(embedding_dim),
                            std::numeric_limits<float>::quiet_NaN());
  // One frame above 0.5 makes a speaker active; exactly 0.5 does not. If nobody is active, the
  // method returns before resampling and feature extraction.
  std::vector<bool> active(speakers, false);
  bool any = false;
  for (size_t f = 0; f < frames; ++f)
    for (size_t s = 0; s < speakers; ++s)
      if (segmentation[f * speakers + s] > 0.5f) active[s] = any = true;
  if (!any) return result;

  // Reads only the first chunk_num_samples values, which is the first channel when the chunk has
  // several.
  std::vector<float> samples(mono_chunk, mono_chunk + chunk_num_samples);
  if (embedding_sample_rate != sample_rate)
    samples = resample(samples.data(), samples.size(), sample_rate, embedding_sample_rate);
  const int N = static_cast<int>(samples.size());
  // With overlap exclusion on, this is the minimum sample count converted to segmentation frames.
  // For 800 samples, 589 frames and a chunk of 160000 samples, 2.945 is rounded up to 3.
  double min_frames = 0.0;
  if (embedding_exclude_overlap)
    min_frames = std::ceil(static_cast<double>(min_num_samples) * F / std::max(N, 1));

  // The features are computed once and shared by all speakers of the chunk, since only the weights
  // differ between the runs.
  std::vector<float> features;
  int T = 0, B = 0;
  fbank::wespeaker_like_fbank(static_cast<float>(embedding_sample_rate), num_mel_bins,
                              frame_length_ms, frame_shift_ms, samples.data(), N, features, T, B);
  if (T < 1 || B != num_mel_bins)
    throw std::runtime_error("embedding fbank: unexpected frames or mel dimension");

  std::vector<float> full(frames), clean(frames);
  for (size_t s = 0; s < speakers; ++s) {
    if (!active[s]) continue;
    int clean_frames = 0;
    for (size_t f = 0; f < frames; ++f) {
      float total = 0.0f;
      for (size_t k = 0; k < speakers; ++k) total += segmentation[f * speakers + k];
      full[f] = segmentation[f * speakers + s];
      // The total includes the speaker itself, so with scores of 0 and 1 a frame stays only if
      // nobody else talks. The limit lies just below 2 to absorb rounding in the sum.
      clean[f] = total < 1.99999f ? full[f] : 0.0f;
      if (clean[f] > 0.5f) ++clean_frames;
    }
    // The comparison is strict: with a minimum of 3, four clean frames are needed. Otherwise the
    // full weights are used, overlapped frames included, so that the vector does not rest on too
    // little speech.
    const bool use_clean = static_cast<float>(clean_frames) > static_cast<float>(min_frames);
    embedding_ort::run_embedding_ort(embedding_session_.get(), memory_info_.get(), allocator_,
                                     fbank_first, features.data(), T, B,
                                     use_clean ? clean.data() : full.data(), F,
                                     result.data() + s * static_cast<size_t>(embedding_dim), embedding_dim);
  }
  return result;
}

// Expects the scores and vectors of all chunks appended in chunk order. The profile is written
// only at the end, so it stays unchanged if clustering or decoding throws.
std::vector<DiarizationSegment> ZezIziradEngine::cluster_and_decode(
    const std::vector<float>& segmentations, const std::vector<float>& embeddings, int num_chunks,
    DiarizationProfile& profile, double chunk_step, double start_time) {
  const int F = num_frames, S = num_local_speakers, D = embedding_dim;
  if (F < 1 || S < 1)
    throw std::runtime_error("cluster_and_decode: segmentation dimensions not yet discovered");
  // The steps below read each column as the activity of one speaker, which holds only if the
  // exported model already converts its powerset classes.
  if (!export_includes_powerset_to_multilabel)
    throw std::runtime_error("ZezIziradEngine expects export_includes_powerset_to_multilabel=true");
  const size_t chunks = static_cast<size_t>(std::max(num_chunks, 0));
  // The products are computed in size_t because chunks comes first, which avoids int overflow on
  // long recordings. Larger arrays are accepted, and the surplus is not used by the decoder's
  // dimensions.
  if (num_chunks < 1 || segmentations.size() < chunks * F * S || embeddings.size() < chunks * S * D)
    throw std::runtime_error("cluster_and_decode: input sizes do not match the chunk count");

  using clock = std::chrono::steady_clock;
  const std::vector<float> seg_copy(segmentations);
  const auto t0 = clock::now();
  // Receives one cluster index per chunk and local speaker; the decoder treats negative entries as
  // unassigned.
  std::vector<int8_t> hard;
  clustering_vbx::vbx_clustering_hard(*plda_, vbx_params, num_chunks, F, S, D, embeddings.data(),
                                      seg_copy.data(), hard);
  const auto t1 = clock::now();

  DecodeConfig config;
  config.start_time = start_time;
  // A step of zero or less selects the configured one. The value must match the spacing at which
  // the chunks were cut, or the segments shift in time.
  config.chunk_step = chunk_step > 0.0 ? chunk_step : chunk_step_sec;
  config.chunk_duration = chunk_duration_sec;
  config.receptive_field_duration = receptive_field_duration;
  config.receptive_field_step = receptive_field_step;
  config.min_duration_off = min_duration_off;
  config.min_duration_on = min_duration_on;
  config.speaker_bounds_json = speaker_bounds_json;
  bool speech = false;
  std::vector<DiarizationSegment> result =
      decode_segments(config, segmentations, hard, num_chunks, F, S, speech);
  const auto t2 = clock::now();

  profile.clustering_seconds = std::chrono::duration<double>(t1 - t0).count();
  // Reported as 0 when no frame counted a speaker, even though the decoder did run.
  profile.decode_seconds = speech ? std::chrono::duration<double>(t2 - t1).count() : 0.0;
  profile.num_chunks = num_chunks;
  profile.num_frames = F;
  profile.num_local_speakers = S;
  return result;
}

}  // namespace zezizirad
