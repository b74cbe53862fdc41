// The table of the linked core.
#include "larkspur/voice/core_functions.h"

#include <cstddef>
#include <cstring>

namespace larkspur::voice {
namespace {

// The table passes the model name as an untyped pointer; the core reads it as text.
int32_t calculateEmbedding(int32_t handle, const char* sentence, float** out, uint64_t* count, void* modelName) {
  return larkspur_calculate_embedding(handle, sentence, out, count, static_cast<const char*>(modelName));
}

// The core's chunk record, seen through the package's view of it. The fields are the same
// and in the same order; only the rate's signedness differs, and a rate is positive.
static_assert(sizeof(CoreTTSChunk) == sizeof(larkspur_tts_chunk_t));
static_assert(offsetof(CoreTTSChunk, sampleCount) == offsetof(larkspur_tts_chunk_t, sample_count));
static_assert(offsetof(CoreTTSChunk, sampleRate) == offsetof(larkspur_tts_chunk_t, sample_rate));
static_assert(offsetof(CoreTTSChunk, text) == offsetof(larkspur_tts_chunk_t, text));
static_assert(offsetof(CoreTTSChunk, utteranceId) == offsetof(larkspur_tts_chunk_t, utterance_id));
static_assert(offsetof(CoreTTSChunk, isFinal) == offsetof(larkspur_tts_chunk_t, is_final));

// A copy of the core's record per calling thread: valid until the same thread asks again,
// and copied by LarkspurAPI::ttsNextChunk before that.
int32_t nextChunk(int32_t handle, uint32_t flags, const CoreTTSChunk** out) noexcept {
  thread_local CoreTTSChunk view{};
  const larkspur_tts_chunk_t* chunk = nullptr;
  const int32_t result = larkspur_tts_next_chunk(handle, flags, out ? &chunk : nullptr);
  if (out != nullptr) {
    *out = nullptr;
    if (chunk != nullptr) {
      view = CoreTTSChunk{chunk->samples, chunk->sample_count, static_cast<uint32_t>(chunk->sample_rate), chunk->text,
                          chunk->utterance_id, chunk->is_final};
      *out = &view;
    }
  }
  return result;
}

// The core's clip record moved into the package's view: the two timing floats as they lie.
int32_t extractSpeechClip(const float* audio, uint64_t count, int32_t rate, int32_t handle,
                          const larkspur_option_t* options, uint64_t optionsCount, CoreSpeechClip* out) noexcept {
  speech_clip_t clip{};
  const int32_t result =
      larkspur_extract_speech_clip(audio, count, rate, handle, options, optionsCount, out ? &clip : nullptr);
  if (out != nullptr) {
    *out = CoreSpeechClip{};
    out->samples = clip.audio_data;
    out->sampleCount = clip.audio_data_count;
    std::memcpy(out->clipTiming, &clip.start_seconds, sizeof(float));
    std::memcpy(out->clipTiming + sizeof(float), &clip.speech_seconds, sizeof(float));
    out->found = clip.found != 0 ? 1 : 0;
    out->transcript = clip.transcript;
  }
  return result;
}

}  // namespace

CoreFunctions linkedCoreFunctions() {
  CoreFunctions f;
  f.getVersion = larkspur_get_version;
  f.errorToString = larkspur_error_to_string;
  f.freeBuffer = larkspur_free_buffer;
  f.loadTranscriberFromFiles = larkspur_load_transcriber_from_files;
  f.freeTranscriber = larkspur_free_transcriber;
  f.transcribeWithoutStreaming = larkspur_transcribe_without_streaming;
  f.createStream = larkspur_create_stream;
  f.freeStream = larkspur_free_stream;
  f.startStream = larkspur_start_stream;
  f.stopStream = larkspur_stop_stream;
  f.setKeyterms = larkspur_transcriber_set_keyterms;
  f.setContext = larkspur_transcriber_set_context;
  f.addAudioToStream = larkspur_transcribe_add_audio_to_stream;
  f.transcribeStream = larkspur_transcribe_stream;
  f.getSttDependencies = larkspur_get_stt_dependencies;
  f.getEmbeddingDependencies = larkspur_get_embedding_dependencies;
  f.getDiarizationDependencies = larkspur_get_diarization_dependencies;
  f.createEmbeddingModel = larkspur_create_embedding_model;
  f.calculateEmbedding = calculateEmbedding;
  f.freeEmbedding = larkspur_free_embedding;
  f.calculateEmbeddingDistance = larkspur_calculate_embedding_distance;
  f.freeEmbeddingModel = larkspur_free_embedding_model;


  // Speech synthesis, its catalogue and the speech clip.
  f.getTtsDependencies = larkspur_get_tts_dependencies;
  f.getG2pDependencies = larkspur_get_g2p_dependencies;
  f.getTtsVoices = larkspur_get_tts_voices;
  f.ttsSplitUtterances = larkspur_tts_split_utterances;
  f.createTtsSynthesizerFromFiles = larkspur_create_tts_synthesizer_from_files;
  f.createTtsSynthesizerFromMemory = larkspur_create_tts_synthesizer_from_memory;
  f.freeTtsSynthesizer = larkspur_free_tts_synthesizer;
  f.textToSpeech = larkspur_text_to_speech;
  f.phonemesToSpeech = larkspur_phonemes_to_speech;
  f.ttsPushText = larkspur_tts_push_text;
  f.ttsFlush = larkspur_tts_flush;
  f.ttsEndInput = larkspur_tts_end_input;
  f.ttsCancel = larkspur_tts_cancel;
  f.ttsIsStreaming = larkspur_tts_is_streaming;
  f.ttsNextChunk = nextChunk;
  f.extractSpeechClip = extractSpeechClip;
  return f;
}

}  // namespace larkspur::voice
