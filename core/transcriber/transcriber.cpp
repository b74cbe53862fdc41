// Transcriber construction, model loading, key terms and the stream operations that do
// not transcribe.
#include "transcriber/transcriber.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

#include "larkspur-utils/diagnostics.h"
#include "larkspur-utils/string_utils.h"
#include "larkspur-utils/wav_writer.h"
#include "transcriber/context_extractor.h"

namespace larkspur {

namespace {

constexpr uint32_t kMaxArch = 5;
const char* const kKeytermNeedsStreaming =
    "Key-term biasing requires one of the streaming model architectures; the loaded model "
    "does not decode through a path that can apply it.";

// True for directories as well as files, as it only asks whether stat succeeds; load_from_files
// uses it for both.
bool path_exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// Architectures 2 to 5 go to the streaming model, 0 and 1 to the non-streaming one. Numbers above
// kMaxArch are not streaming here, so the loaders must reject them separately.
bool is_streaming_arch(uint32_t arch) { return arch >= 2 && arch <= kMaxArch; }

std::string fmt(const char* format, const std::string& a) {
  std::string out(format);
  return replace_all(out, "{}", a);
}

// Set of WAV paths already announced in this process.
std::mutex& announced_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Use only with announced_mutex() held: the set is shared by all transcribers in the process.
std::set<std::string>& announced_wav_paths() {
  static std::set<std::string> paths;
  return paths;
}

}  // namespace

// ---- streams ----

TranscriberStream::TranscriberStream(VoiceActivityDetector* detector, int32_t stream_id,
                                     const std::string& wav_path)
    : vad(detector), output(std::make_unique<TranscriptStreamOutput>()),
      save_input_wav_path(wav_path), id(stream_id) {
  // An empty path turns the WAV dump off, and nothing on disk is touched.
  if (save_input_wav_path.empty()) return;
  // mkdir creates the last path component only, so the parent must exist. A folder that is already
  // there is fine.
  if (::mkdir(save_input_wav_path.c_str(), 0755) != 0 && errno != EEXIST) {
    throw std::runtime_error("Failed to create the WAV dump folder '" + save_input_wav_path +
                             "': " + std::strerror(errno));
  }
  // A file left under this name by an earlier run is removed, so that the dump starts afresh. The
  // result is ignored because there is often nothing to remove.
  std::remove(append_path_component(save_input_wav_path, get_wav_filename()).c_str());
}

// The id -1 stands for the batch stream, which has a fixed file name; stream 3 writes to
// "input_3.wav".
std::string TranscriberStream::get_wav_filename() const {
  return id == -1 ? std::string("input_batch.wav") : "input_" + std::to_string(id) + ".wav";
}

void TranscriberStream::add_to_new_audio_buffer(const float* audio, uint64_t count,
                                                int32_t sample_rate) {
  // The dump takes the audio as it came in, at its own rate, before any resampling.
  save_audio_data_to_wav(audio, count, sample_rate);
  // When the rate changes, the old resampler must give up its remaining samples first, so that
  // they land in the buffer ahead of the new audio. This also applies to a change to 16 kHz, which
  // itself needs no resampler.
  if (resampler && resampler->input_rate() != static_cast<double>(sample_rate)) finish_resampling();
  if (sample_rate == 16000) {
    new_audio_buffer.insert(new_audio_buffer.end(), audio, audio + count);
    return;
  }
  // The resampler lives on between calls, so a stream cut into small pieces is converted as one
  // continuous signal instead of being rounded at each call.
  if (!resampler) resampler = std::make_unique<StreamResampler>(sample_rate, 16000.0);
  resampler->feed(audio, count, new_audio_buffer);
}

// Does nothing when no resampler exists, so it can be called whatever the rate was. Dropping the
// resampler afterwards makes the next audio at another rate start with a new one.
void TranscriberStream::finish_resampling() {
  if (!resampler) return;
  resampler->finish(new_audio_buffer);
  resampler.reset();
}

// Non-null audio is queued and written only now and then; null audio means flush what is queued
// and close the file. Both stream operations that lead here hold the stream's input_mutex, which
// guards the queue and the file.
void TranscriberStream::save_audio_data_to_wav(const float* audio, uint64_t count,
                                               int32_t sample_rate) {
  if (save_input_wav_path.empty()) return;
  if (audio != nullptr) {
    // Counts blocks of 16000 samples, written and queued together, and writes only when a block
    // boundary is crossed. With 15000 samples so far, adding 500 stays in block 0 and returns,
    // while adding 2000 reaches 17000, block 1, and writes. The block size does not follow the
    // sample rate.
    const uint64_t before = (wav_file.samples_written() + wav_audio_data.size()) / 16000;
    wav_audio_data.insert(wav_audio_data.end(), audio, audio + count);
    wav_sample_rate = sample_rate;
    if ((wav_file.samples_written() + wav_audio_data.size()) / 16000 == before) return;
  }
  const std::string path = append_path_component(save_input_wav_path, get_wav_filename());
  {
    // insert() reports whether the path is new, so each path is logged once per process. The lock
    // covers just this check and the log line, not the file writing.
    std::lock_guard<std::mutex> lock(announced_mutex());
    if (announced_wav_paths().insert(path).second) {
      LARKSPUR_LOG("Saving audio data to WAV file: '%s'", path.c_str());
    }
  }
  // Only the samples not yet in the file are written; what could not be written waits for
  // the next try. The file closes when the stream stops, complete.
  const uint64_t before = wav_file.samples_written();
  wav_file.append(path.c_str(), wav_audio_data.data(), wav_audio_data.size(),
                  static_cast<uint32_t>(wav_sample_rate > 0 ? wav_sample_rate : 16000));
  wav_audio_data.erase(wav_audio_data.begin(),
                       wav_audio_data.begin() + static_cast<std::ptrdiff_t>(wav_file.samples_written() - before));
  if (audio == nullptr) wav_file.close();
}

// ---- construction ----

Transcriber::Transcriber(const TranscriberOptions& opts) : options(opts) {
  // Must come before the models are loaded: the loaders read word_timestamps to decide whether to
  // fetch the attention or alignment model.
  if (options.identify_speakers) options.word_timestamps = true;
  // A starting value only; set_keyterms replaces it with options.keyterm_boost.
  context_biaser.boost = 2.0f;

  std::random_device device("/dev/urandom");
  const uint64_t a = device();
  const uint64_t b = device();
  // Two 32-bit draws form one random 64-bit starting id, the first in the upper half: draws 1 and
  // 2 give 0x100000002. Line ids of different transcribers are thus unlikely to meet.
  next_line_id.exchange((a << 32) | (b & 0xFFFFFFFFu));

  switch (options.model_source) {
    case 0: load_from_files(options.model_path, options.model_arch); break;
    case 1:
      load_from_memory(options.encoder_model_data, options.encoder_model_size,
                       options.decoder_model_data, options.decoder_model_size,
                       options.tokenizer_data, options.tokenizer_size, options.model_arch);
      break;
    case 2: load_from_memory_files(options.model_arch); break;
    // Source 3 loads no speech model. Streams still work, and key terms are stored without being
    // compiled.
    case 3: break;
    default:
      throw std::runtime_error("Invalid model source: " + std::to_string(options.model_source));
  }
  if (options.identify_speakers) make_speaker_diarizer();
  make_spelling_model();

  // Runs after the models are loaded because finding terms in the context needs the streaming
  // model's tokenizer. Both lists go into one call, explicit terms first, since set_keyterms
  // replaces whatever was set before.
  if (!options.context.empty()) {
    std::vector<std::string> terms = options.keyterms;
    for (std::string& term : keyterms_from_context(options.context, options.context_max_terms)) {
      terms.push_back(std::move(term));
    }
    set_keyterms(terms);
  } else if (!options.keyterms.empty()) {
    // Passes the member itself, which set_keyterms assigns to options.keyterms. It must therefore
    // not clear that list before it has read the argument.
    set_keyterms(options.keyterms);
  }
}

// The explicit resets fix the release order, models first and streams last, without relying on the
// order in which the members are declared.
Transcriber::~Transcriber() {
  model.reset();
  streaming_model.reset();
  speaker_diarizer.reset();
  spelling_model.reset();
  streams.clear();
  batch_stream.reset();
}

// Checks the arguments and each required file before loading, so that the error names the missing
// path; a failure inside the model itself yields only an error code. Throws on any required part,
// but merely logs when a word timestamp model is absent or fails.
void Transcriber::load_from_files(const char* path, uint32_t arch) {
  if (path == nullptr) throw std::runtime_error("Model path is null");
  if (arch > kMaxArch) throw std::runtime_error("Invalid model architecture: " + std::to_string(arch));
  if (!path_exists(path)) {
    throw std::runtime_error(fmt("Model directory does not exist at path '{}'", path));
  }
  const std::string tokenizer = append_path_component(path, "tokenizer.bin");
  if (!path_exists(tokenizer)) {
    throw std::runtime_error(fmt("Required tokenizer file does not exist at path '{}'", tokenizer));
  }
  if (is_streaming_arch(arch)) {
    streaming_model = std::make_unique<LarkspurStreamingModel>(
        options.log_ort_run, options.ort_providers, options.coreml_cache_dir);
    const int result = streaming_model->load(path, tokenizer.c_str(), static_cast<int>(arch));
    if (result != 0) {
      streaming_model.reset();
      throw std::runtime_error("Failed to load Larkspur streaming models from " + std::string(path) +
                               ". Error code: " + std::to_string(result));
    }
    const std::string attention = append_path_component(path, "decoder_kv_with_attention.ort");
    // The conditions run left to right: the replacement is attempted only if timestamps are wanted
    // and the file exists. Its failure is logged and does not fail the load.
    if (options.word_timestamps && path_exists(attention) &&
        streaming_model->replace_decoder_kv_from_path(attention.c_str()) != 0) {
      LARKSPUR_LOG("Warning: Failed to load decoder_kv_with_attention from %s", attention.c_str());
    }
    return;
  }
  model = std::make_unique<LarkspurModel>(options.log_ort_run, options.max_tokens_per_second,
                                          options.ort_providers, options.coreml_cache_dir);
  const std::string encoder = append_path_component(path, "encoder_model.ort");
  const std::string decoder = append_path_component(path, "decoder_model_merged.ort");
  if (!path_exists(encoder)) {
    throw std::runtime_error(fmt("Required encoder model file does not exist at path '{}'", encoder));
  }
  if (!path_exists(decoder)) {
    throw std::runtime_error(fmt("Required decoder model file does not exist at path '{}'", decoder));
  }
  const int result = model->load(encoder.c_str(), decoder.c_str(), tokenizer.c_str(), arch);
  if (result != 0) {
    throw std::runtime_error("Failed to load Larkspur models from " + encoder + ", " + decoder +
                             ", " + tokenizer + ". Error code: " + std::to_string(result));
  }
  if (!options.word_timestamps) return;
  const std::string with_attention = append_path_component(path, "decoder_with_attention.ort");
  const std::string alignment = append_path_component(path, "alignment_model.ort");
  // The decoder with attention takes precedence over the alignment model. If it exists but fails
  // to load, the alignment model is not tried.
  if (path_exists(with_attention)) {
    if (model->replace_decoder_from_path(with_attention.c_str()) != 0) {
      LARKSPUR_LOG("Warning: Failed to load decoder_with_attention from %s", with_attention.c_str());
    }
  } else if (path_exists(alignment)) {
    if (model->load_alignment_model(alignment.c_str()) != 0) {
      LARKSPUR_LOG("Warning: Failed to load alignment model from %s", alignment.c_str());
    }
  } else {
    LARKSPUR_LOG("Warning: No word timestamp model found, word timestamps disabled");
  }
}

void Transcriber::load_from_memory(const uint8_t* encoder, uint64_t encoder_size,
                                   const uint8_t* decoder, uint64_t decoder_size,
                                   const uint8_t* tokenizer, uint64_t tokenizer_size,
                                   uint32_t arch) {
  // Tested before the range check so that a valid streaming architecture gets the message that
  // points to load_from_files. An architecture of 6 or more passes this test and is rejected by
  // the next one.
  if (is_streaming_arch(arch)) {
    throw std::runtime_error(
        "Streaming models cannot be loaded from memory with the current API. Use "
        "load_from_files instead.");
  }
  if (arch > kMaxArch) throw std::runtime_error("Invalid model architecture: " + std::to_string(arch));
  model = std::make_unique<LarkspurModel>(options.log_ort_run, options.max_tokens_per_second,
                                          options.ort_providers, options.coreml_cache_dir);
  const int result = model->load_from_memory(encoder, encoder_size, decoder, decoder_size,
                                             tokenizer, tokenizer_size, arch);
  if (result != 0) {
    throw std::runtime_error("Failed to load Larkspur models from memory. Error code: " +
                             std::to_string(result));
  }
}

// Loads from named in-memory assets. Architectures 0 and 1 hand their buffers to load_from_memory;
// streaming ones are assembled here from their separate parts. The tokenizer is required for both,
// so it is fetched before the split.
void Transcriber::load_from_memory_files(uint32_t arch) {
  if (arch > kMaxArch) throw std::runtime_error("Invalid model architecture: " + std::to_string(arch));
  FileInformationMap& files = options.model_files;
  // Looks the name up first, so a missing asset gives an error with its name instead of null data
  // passed on to a model.
  auto require = [&](const char* name, const uint8_t** data, uint64_t* size) {
    if (files.find(name) == files.end()) {
      throw std::runtime_error(std::string("Required model asset '") + name +
                               "' was not supplied to the in-memory transcriber loader");
    }
    files.load(name, data, size);
  };
  // Returns false for a missing asset and leaves the outputs as they were, so the caller can try
  // another one.
  auto optional = [&](const char* name, const uint8_t** data, uint64_t* size) {
    if (files.find(name) == files.end()) return false;
    files.load(name, data, size);
    return true;
  };
  const uint8_t* tokenizer = nullptr;
  uint64_t tokenizer_size = 0;
  require("tokenizer.bin", &tokenizer, &tokenizer_size);

  if (!is_streaming_arch(arch)) {
    const uint8_t *encoder = nullptr, *decoder = nullptr;
    uint64_t encoder_size = 0, decoder_size = 0;
    require("encoder_model.ort", &encoder, &encoder_size);
    require("decoder_model_merged.ort", &decoder, &decoder_size);
    load_from_memory(encoder, encoder_size, decoder, decoder_size, tokenizer, tokenizer_size, arch);
    // The timestamp models attach to the model that load_from_memory has just built, so they can
    // only follow it.
    if (!options.word_timestamps) return;
    const uint8_t* extra = nullptr;
    uint64_t extra_size = 0;
    if (optional("decoder_with_attention.ort", &extra, &extra_size)) {
      // A failed replacement keeps the previous decoder session in place.
      if (model->replace_decoder_from_memory(extra, extra_size) != 0) {
        LARKSPUR_LOG("Warning: Failed to load %s from memory", "decoder_with_attention.ort");
      }
    } else if (optional("alignment_model.ort", &extra, &extra_size)) {
      if (model->load_alignment_model_from_memory(extra, extra_size) != 0) {
        LARKSPUR_LOG("Warning: Failed to load alignment model from memory");
      }
    } else {
      LARKSPUR_LOG("Warning: No word timestamp model supplied in memory, word timestamps disabled");
    }
    return;
  }

  const uint8_t *frontend = nullptr, *weights = nullptr, *encoder = nullptr, *adapter = nullptr,
                *cross_kv = nullptr, *decoder_kv = nullptr, *config_text = nullptr;
  uint64_t frontend_size = 0, weights_size = 0, encoder_size = 0, adapter_size = 0,
           cross_kv_size = 0, decoder_kv_size = 0, config_size = 0;
  // The split frontend counts only when both parts are present. With just one of them, the single
  // "frontend.ort" is required instead; in that case weights stays null with size 0 and is passed
  // on like that.
  if (files.count("frontend.model.ort") && files.count("frontend.weights.ort")) {
    require("frontend.model.ort", &frontend, &frontend_size);
    require("frontend.weights.ort", &weights, &weights_size);
  } else {
    require("frontend.ort", &frontend, &frontend_size);
  }
  require("encoder.ort", &encoder, &encoder_size);
  require("adapter.ort", &adapter, &adapter_size);
  require("cross_kv.ort", &cross_kv, &cross_kv_size);
  require("decoder_kv.ort", &decoder_kv, &decoder_kv_size);
  require("streaming_config.json", &config_text, &config_size);

  streaming_model = std::make_unique<LarkspurStreamingModel>(
      options.log_ort_run, options.ort_providers, options.coreml_cache_dir);
  // The configuration must be parsed first, because get_config() is an argument of the load below.
  // The string is built with an explicit length, so the buffer needs no terminating zero.
  int result = streaming_model->load_config_from_string(
      std::string(reinterpret_cast<const char*>(config_text), config_size));
  if (result != 0) {
    throw std::runtime_error("Failed to parse streaming_config.json from memory. Error code: " +
                             std::to_string(result));
  }
  result = streaming_model->load_from_memory(
      frontend, frontend_size, encoder, encoder_size, adapter, adapter_size, cross_kv,
      cross_kv_size, decoder_kv, decoder_kv_size, tokenizer, tokenizer_size,
      streaming_model->get_config(), static_cast<int>(arch), weights, weights_size);
  if (result != 0) {
    throw std::runtime_error("Failed to load Larkspur streaming models from memory. Error code: " +
                             std::to_string(result));
  }
  const uint8_t* attention = nullptr;
  uint64_t attention_size = 0;
  // The order matters: optional() fills the pointer and size that the replacement then reads, and
  // neither runs unless word timestamps are wanted.
  if (options.word_timestamps &&
      optional("decoder_kv_with_attention.ort", &attention, &attention_size) &&
      streaming_model->replace_decoder_kv_from_memory(attention, attention_size) != 0) {
    LARKSPUR_LOG("Warning: Failed to load %s from memory", "decoder_kv_with_attention.ort");
  }
}

void Transcriber::make_speaker_diarizer() {
  SpeakerDiarizerOptions diarizer_options;
  diarizer_options.cluster_cadence = options.diarization_cluster_cadence;
  diarizer_options.analyze_cadence = options.diarization_analyze_cadence;
  diarizer_options.cluster_window_sec = options.diarization_cluster_window_sec;
  // Picks the source of one diarization model: the model's own option first, then the asset of
  // that name in model_files, then a file in diarization_model_dir, and an error if none is given.
  // It runs per model, so segmentation may come from memory and embedding from the directory.
  auto resolve = [&](const char* name, const ModelSource& own) {
    ModelSource candidate;
    auto it = options.model_files.find(name);
    if (it != options.model_files.end()) {
      const uint8_t* data = nullptr;
      uint64_t size = 0;
      it->second.load(&data, &size);
      candidate.data = data;
      candidate.size = size;
    }
    // A source counts as given when it has a path, or data with a size above zero; a pointer with
    // size 0 is treated as absent.
    ModelSource source = ((own.data != nullptr && own.size != 0) || !own.path.empty()) ? own : candidate;
    if ((source.data != nullptr && source.size != 0) || !source.path.empty()) return source;
    if (!options.diarization_model_dir.empty()) {
      source.path = append_path_component(options.diarization_model_dir, name);
      // Only a path built from the directory is checked here; a path set explicitly is handed on
      // as it is.
      if (!path_exists(source.path)) {
        throw std::runtime_error(
            "Diarization model not found: " + source.path +
            ". Download it with the manifest from larkspur_get_diarization_dependencies(); see "
            "docs/diarization-models.md.");
      }
      return source;
    }
    throw std::runtime_error(
        std::string("identify_speakers needs the diarization models, which are downloaded rather "
                    "than built in. Set the diarization_model_dir option to a directory holding "
                    "segmentation.ort and embedding.ort, or supply them in memory. Missing: ") +
        name + ". See docs/diarization-models.md.");
  };
  diarizer_options.segmentation = resolve("segmentation.ort", options.segmentation_model);
  diarizer_options.embedding = resolve("embedding.ort", options.embedding_model);
  speaker_diarizer = std::make_unique<SpeakerDiarizer>(diarizer_options);
}

// The spelling model is optional: bytes in the options win over the "spelling_cnn.ort" asset,
// which wins over the path, and with none of them nothing is loaded. One that was supplied but
// fails to load is an error.
void Transcriber::make_spelling_model() {
  const uint8_t* data = options.spelling_model_data;
  uint64_t size = options.spelling_model_size;
  if (data == nullptr || size == 0) {
    // Both values are cleared together, so half a pair, such as a pointer with size 0, cannot mix
    // with what the asset lookup returns.
    data = nullptr;
    size = 0;
    auto it = options.model_files.find("spelling_cnn.ort");
    if (it != options.model_files.end()) it->second.load(&data, &size);
  }
  const bool memory = data != nullptr && size != 0;
  if (!memory && options.spelling_model_path.empty()) return;
  spelling_model = std::make_unique<SpellingModel>(options.log_ort_run, options.ort_providers,
                                                   options.coreml_cache_dir);
  const int result = memory ? spelling_model->load_from_memory(data, size)
                            : spelling_model->load(options.spelling_model_path);
  if (result != 0) {
    spelling_model.reset();
    throw std::runtime_error("Failed to load spelling model. Error code: " + std::to_string(result));
  }
}

// ---- key terms ----

void Transcriber::set_keyterms(const std::vector<std::string>& keyterms) {
  // Held from clearing to the last added sequence, so nobody who takes this lock sees a half-built
  // tree.
  std::lock_guard<std::mutex> lock(keyterm_mutex);
  options.keyterms = keyterms;
  context_biaser.clear();
  context_biaser.boost = options.keyterm_boost;
  // Tokens decoded with the old key terms no longer seed a speculative decode.
  keyterm_generation.fetch_add(1);
  // An empty list switches biasing off and is accepted with any model, which is why this comes
  // before the check that refuses non-streaming models.
  if (keyterms.empty()) return;
  if (streaming_model) {
    for (const std::string& term : keyterms) {
      // A term has different tokens with and without a space before it, so each variant gets its
      // own path in the tree: "Acme Cloud" is added as itself and as " Acme Cloud". Variants
      // without tokens are skipped.
      for (const std::string& variant : ContextBiaser::variants_for_term(term)) {
        const std::vector<int> tokens = streaming_model->text_to_tokens(variant);
        if (!tokens.empty()) context_biaser.add_token_sequence(tokens);
      }
    }
    if (options.log_output_text) {
      LARKSPUR_LOG("Compiled %zu key terms for contextual biasing (boost %.2f)", keyterms.size(),
                   static_cast<double>(context_biaser.boost));
    }
    return;
  }
  // Reached without a streaming model. With no model at all, the terms are just kept in the
  // options.
  if (model) throw std::runtime_error(kKeytermNeedsStreaming);
}

std::vector<std::string> Transcriber::keyterms_from_context(const std::string& context,
                                                            int max_terms) {
  if (streaming_model) {
    LarkspurStreamingModel* m = streaming_model.get();
    // The raw pointer is used only while extract() runs and owns nothing.
    return ContextExtractor::extract(context, max_terms, [m](const std::string& phrase) -> size_t {
      try {
        return m->text_to_tokens(phrase).size();
      } catch (...) {
        // A word the tokenizer fails on counts as 0 tokens, which is below the minimum of 2, so it
        // is left out and the rest of the text is still used.
        return 0;
      }
    });
  }
  if (model) throw std::runtime_error(kKeytermNeedsStreaming);
  return {};
}

void Transcriber::set_context(const std::string& context, int max_terms) {
  // Replaces the current key terms, including explicit ones; only the constructor joins both
  // lists.
  set_keyterms(keyterms_from_context(context, max_terms));
}

// ---- streams ----

std::unique_ptr<VoiceActivityDetector> Transcriber::make_detector() const {
  const float hop = static_cast<float>(options.vad_hop_size);
  // Converts the window from seconds to hops at 16 kHz: 0.5 s with a hop of 512 gives 15.625,
  // rounded up to 16 below. A hop of 0 gives infinity or NaN, which the next check catches before
  // the cast to int, where such a value would be undefined behaviour.
  const float windows = 16000.0f * options.vad_window_duration / hop;
  if (!(std::isfinite(windows)) || windows > 1e6f) {
    throw std::runtime_error("Invalid voice activity options: vad_window_duration " +
                             std::to_string(options.vad_window_duration) + " with vad_hop_size " +
                             std::to_string(options.vad_hop_size));
  }
  const float max_segment = std::round(16000.0f * options.vad_max_segment_duration);
  // Written as a negated comparison so that NaN is refused along with negative values. A limit of
  // 15 s becomes 240000 samples.
  if (!(max_segment >= 0.0f) || max_segment > 1e12f) {
    throw std::runtime_error("Invalid voice activity option vad_max_segment_duration: " +
                             std::to_string(options.vad_max_segment_duration));
  }
  try {
    return std::make_unique<VoiceActivityDetector>(
        options.vad_threshold, static_cast<int>(std::ceil(windows)), options.vad_hop_size,
        static_cast<size_t>(options.vad_look_behind_sample_count), static_cast<size_t>(max_segment));
  } catch (const std::invalid_argument& e) {
    // Rethrown as runtime_error, the type that the other option errors here use.
    throw std::runtime_error(e.what());
  }
}

// The caller must hold streams_mutex. Throws for an unknown id, so the result is never a missing
// entry.
std::shared_ptr<TranscriberStream> Transcriber::find_stream_locked(int32_t id) const {
  auto it = streams.find(id);
  if (it == streams.end()) throw_stream_not_found(id);
  return it->second;
}

// The returned shared_ptr keeps the stream alive once the lock is released, even if free_stream
// removes it from the map meanwhile.
std::shared_ptr<TranscriberStream> Transcriber::find_stream(int32_t id) const {
  std::lock_guard<std::mutex> lock(streams_mutex);
  return find_stream_locked(id);
}

// Gives each stream its own decoding context, or, with shared_decoding_state, creates one on the
// first call and returns it from then on. It takes no lock itself; create_stream calls it under
// streams_mutex, which protects shared_decoding.
std::shared_ptr<StreamingDecoding> Transcriber::make_decoding() {
  if (options.shared_decoding_state && shared_decoding) return shared_decoding;
  auto decoding = std::make_shared<StreamingDecoding>();
  if (streaming_model) decoding->state.reset(streaming_model->get_config());
  if (options.shared_decoding_state) shared_decoding = decoding;
  return decoding;
}

// Walks the whole stream map for the message, so it needs streams_mutex to be held, as it is in
// find_stream_locked.
void Transcriber::throw_stream_not_found(int32_t id) const {
  std::string message = "Stream with ID " + std::to_string(id) + " not found in " +
                         std::to_string(streams.size()) + " streams: ";
  for (const auto& [stream_id, stream] : streams) {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(stream.get()));
    message += "ID: " + std::to_string(stream_id) + ", Address: " + address + "\n";
  }
  throw std::runtime_error(message);
}

int32_t Transcriber::create_stream() {
  std::lock_guard<std::mutex> lock(streams_mutex);
  // The counter moves on only after the detector, the stream and the diarizer stream have been
  // made, so a failure in one of them uses up no id.
  const int32_t id = next_stream_id;
  auto stream = std::make_shared<TranscriberStream>(make_detector().release(), id,
                                                    options.save_input_wav_path);
  stream->decoding = make_decoding();
  if (speaker_diarizer) stream->diarizer_stream_id = speaker_diarizer->create_stream();
  ++next_stream_id;
  streams.emplace(id, std::move(stream));
  return id;
}

void Transcriber::free_stream(int32_t id) {
  std::shared_ptr<TranscriberStream> stream;
  {
    std::lock_guard<std::mutex> lock(streams_mutex);
    auto it = streams.find(id);
    // An unknown id is ignored, unlike in the other stream operations, so freeing twice does no
    // harm.
    if (it == streams.end()) return;
    // Moved out of the map so that the stream's destructor, if this is the last owner, runs after
    // streams_mutex is released.
    stream = std::move(it->second);
    streams.erase(it);
    if (speaker_diarizer && stream->diarizer_stream_id >= 0) {
      speaker_diarizer->free_stream(stream->diarizer_stream_id);
    }
  }
  // Released here, or by a pass on it that is still running.
}

void Transcriber::start_stream(int32_t id) {
  // Locks are taken in the order streams_mutex, the stream's mutex, the output's mutex. Code that
  // needs more than one of them must keep this order to avoid a deadlock.
  std::lock_guard<std::mutex> lock(streams_mutex);
  std::shared_ptr<TranscriberStream> stream = find_stream_locked(id);
  std::lock_guard<std::mutex> stream_lock(stream->mutex);
  {
    std::lock_guard<std::mutex> output_lock(stream->output->mutex);
    // Lines of an earlier session are dropped before the detector starts, so a restarted stream
    // begins with an empty transcript.
    stream->output->clear_lines_locked();
  }
  stream->vad->start();
  if (speaker_diarizer && stream->diarizer_stream_id >= 0) {
    speaker_diarizer->start_stream(stream->diarizer_stream_id);
  }
}

void Transcriber::stop_stream(int32_t id) {
  std::shared_ptr<TranscriberStream> stream = find_stream(id);
  {
    std::lock_guard<std::mutex> stream_lock(stream->mutex);
    // Deactivating first makes later add_audio_to_stream calls fail. The stream's mutex is
    // released before the input lock is taken, so the two are not nested here.
    stream->vad->deactivate();
  }
  std::lock_guard<std::mutex> input_lock(stream->input_mutex);
  // Must precede the hand-over to the diarizer, since it appends the resampler's last samples to
  // new_audio_buffer.
  stream->finish_resampling();
  // Null audio writes the queued samples and closes the file.
  stream->save_audio_data_to_wav(nullptr, 0, 0);
  if (speaker_diarizer && stream->diarizer_stream_id >= 0) {
    // Audio still waiting in the buffer has to reach the diarizer before finish_stream ends its
    // input.
    if (!stream->new_audio_buffer.empty()) {
      speaker_diarizer->add_audio_to_stream(stream->diarizer_stream_id,
                                            stream->new_audio_buffer.data(),
                                            stream->new_audio_buffer.size(), 16000);
    }
    speaker_diarizer->finish_stream(stream->diarizer_stream_id);
  }
}

void Transcriber::add_audio_to_stream(int32_t id, const float* audio, uint64_t count,
                                      int32_t sample_rate) {
  // A null pointer is accepted with a count of 0.
  if (count != 0 && audio == nullptr) throw std::runtime_error("Audio data is null");
  if (sample_rate <= 0) throw std::runtime_error("Invalid sample rate: " + std::to_string(sample_rate));
  // The stream map's lock is held for the lookup only: resampling and the WAV dump run
  // under the stream's own input lock.
  std::shared_ptr<TranscriberStream> stream = find_stream(id);
  // The flag is copied under the stream's mutex, which is then released, so the resampling below
  // does not hold it.
  bool active;
  {
    std::lock_guard<std::mutex> stream_lock(stream->mutex);
    active = stream->vad->is_active;
  }
  if (!active) {
    throw std::runtime_error("Adding new audio for stream with ID " + std::to_string(id) +
                             " but VAD is not active. Did you call start_stream()?");
  }
  // Comes after the activity check, so even an empty call on a stream that was not started reports
  // the error.
  if (count == 0) return;
  std::lock_guard<std::mutex> input_lock(stream->input_mutex);
  stream->add_to_new_audio_buffer(audio, count, sample_rate);
}

}  // namespace larkspur
