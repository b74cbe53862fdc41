// The core's entry points as the package's table holds them, for the table of the linked core
// and that of the core loaded at run time: every slot whose signature is its entry point's
// own, and the three entry points whose argument or record the table views differently, with
// their adapters. An adapter calls the entry point that `Raw` gives it.
#pragma once

#include <cstddef>
#include <cstring>

#include "larkspur/voice/core_functions.h"

// X(slot, entry point) for every slot that holds its entry point as it is.
#define LARKSPUR_PLAIN_ENTRIES(X)                                                 \
  X(getVersion, larkspur_get_version)                                             \
  X(errorToString, larkspur_error_to_string)                                      \
  X(freeBuffer, larkspur_free_buffer)                                             \
  X(loadTranscriberFromFiles, larkspur_load_transcriber_from_files)               \
  X(freeTranscriber, larkspur_free_transcriber)                                   \
  X(transcribeWithoutStreaming, larkspur_transcribe_without_streaming)            \
  X(createStream, larkspur_create_stream)                                         \
  X(freeStream, larkspur_free_stream)                                             \
  X(startStream, larkspur_start_stream)                                           \
  X(stopStream, larkspur_stop_stream)                                             \
  X(setKeyterms, larkspur_transcriber_set_keyterms)                               \
  X(setContext, larkspur_transcriber_set_context)                                 \
  X(addAudioToStream, larkspur_transcribe_add_audio_to_stream)                    \
  X(transcribeStream, larkspur_transcribe_stream)                                 \
  X(getSttDependencies, larkspur_get_stt_dependencies)                            \
  X(getEmbeddingDependencies, larkspur_get_embedding_dependencies)                \
  X(getDiarizationDependencies, larkspur_get_diarization_dependencies)            \
  X(createEmbeddingModel, larkspur_create_embedding_model)                        \
  X(freeEmbedding, larkspur_free_embedding)                                       \
  X(calculateEmbeddingDistance, larkspur_calculate_embedding_distance)            \
  X(freeEmbeddingModel, larkspur_free_embedding_model)                            \
  X(getTtsDependencies, larkspur_get_tts_dependencies)                            \
  X(getG2pDependencies, larkspur_get_g2p_dependencies)                            \
  X(getTtsVoices, larkspur_get_tts_voices)                                        \
  X(ttsSplitUtterances, larkspur_tts_split_utterances)                            \
  X(createTtsSynthesizerFromFiles, larkspur_create_tts_synthesizer_from_files)    \
  X(createTtsSynthesizerFromMemory, larkspur_create_tts_synthesizer_from_memory)  \
  X(freeTtsSynthesizer, larkspur_free_tts_synthesizer)                            \
  X(textToSpeech, larkspur_text_to_speech)                                        \
  X(phonemesToSpeech, larkspur_phonemes_to_speech)                                \
  X(ttsPushText, larkspur_tts_push_text)                                          \
  X(ttsFlush, larkspur_tts_flush)                                                 \
  X(ttsEndInput, larkspur_tts_end_input)                                          \
  X(ttsCancel, larkspur_tts_cancel)                                               \
  X(ttsIsStreaming, larkspur_tts_is_streaming)

namespace larkspur::voice::entries {

using CalculateEmbedding = decltype(&larkspur_calculate_embedding);
using TtsNextChunk = decltype(&larkspur_tts_next_chunk);
using ExtractSpeechClip = decltype(&larkspur_extract_speech_clip);

// The core's chunk record, seen through the package's view of it. The fields are the same
// and in the same order; only the rate's signedness differs, and a rate is positive.
static_assert(sizeof(CoreTTSChunk) == sizeof(larkspur_tts_chunk_t));
static_assert(offsetof(CoreTTSChunk, sampleCount) == offsetof(larkspur_tts_chunk_t, sample_count));
static_assert(offsetof(CoreTTSChunk, sampleRate) == offsetof(larkspur_tts_chunk_t, sample_rate));
static_assert(offsetof(CoreTTSChunk, text) == offsetof(larkspur_tts_chunk_t, text));
static_assert(offsetof(CoreTTSChunk, utteranceId) == offsetof(larkspur_tts_chunk_t, utterance_id));
static_assert(offsetof(CoreTTSChunk, isFinal) == offsetof(larkspur_tts_chunk_t, is_final));

// The table passes the model name as an untyped pointer; the core reads it as text.
template <class Raw>
int32_t calculateEmbedding(int32_t handle, const char* sentence, float** out, uint64_t* count, void* modelName) {
  return Raw::calculateEmbedding(handle, sentence, out, count, static_cast<const char*>(modelName));
}

// A copy of the core's record per calling thread: valid until the same thread asks again,
// and copied by LarkspurAPI::ttsNextChunk before that.
template <class Raw>
int32_t nextChunk(int32_t handle, uint32_t flags, const CoreTTSChunk** out) noexcept {
  thread_local CoreTTSChunk view{};
  const larkspur_tts_chunk_t* chunk = nullptr;
  const int32_t result = Raw::ttsNextChunk(handle, flags, out ? &chunk : nullptr);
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
template <class Raw>
int32_t extractSpeechClip(const float* audio, uint64_t count, int32_t rate, int32_t handle,
                          const larkspur_option_t* options, uint64_t optionsCount, CoreSpeechClip* out) noexcept {
  speech_clip_t clip{};
  const int32_t result = Raw::extractSpeechClip(audio, count, rate, handle, options, optionsCount, out ? &clip : nullptr);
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

}  // namespace larkspur::voice::entries
