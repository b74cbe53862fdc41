// The table of the linked core. The core offers no speech synthesis, grapheme-to-phoneme or
// voice entry points, so those slots stay empty.
#include "larkspur/voice/core_functions.h"

namespace larkspur::voice {
namespace {

// The table passes the model name as an untyped pointer; the core reads it as text.
int32_t calculateEmbedding(int32_t handle, const char* sentence, float** out, uint64_t* count, void* modelName) {
  return larkspur_calculate_embedding(handle, sentence, out, count, static_cast<const char*>(modelName));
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
  return f;
}

}  // namespace larkspur::voice
