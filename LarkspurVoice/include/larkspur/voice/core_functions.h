// The table of the core's flat entry points that the package calls. The real core fills
// the slots it exports; a slot it does not offer stays empty, and calling it throws
// LarkspurError::custom("<entry point> is not offered by this core", -1), or, when the core's
// library could not be loaded at all, LarkspurError::custom("The speech library is not
// available: <why>", -1). Tests fill a table with a scripted core of their own.
#pragma once

#include <cstdint>
#include <string>

#include "larkspur-c-api.h"

namespace larkspur::voice {

// One chunk of streamed speech synthesis, owned by the core.
struct CoreTTSChunk {
  const float* samples;
  uint64_t sampleCount;
  uint32_t sampleRate;
  const char* text;
  uint64_t utteranceId;
  uint8_t isFinal;
};

// The result record of a speech-clip extraction; both buffers are released with the
// core's buffer release function.
struct CoreSpeechClip {
  float* samples;
  uint64_t sampleCount;
  uint8_t clipTiming[8];
  uint8_t found;
  char* transcript;
};

struct CoreFunctions {
  // Transcribers and streams.
  int32_t (*getVersion)(void) = nullptr;
  const char* (*errorToString)(int32_t) = nullptr;
  void (*freeBuffer)(void*) = nullptr;
  int32_t (*loadTranscriberFromFiles)(const char*, uint32_t, const larkspur_option_t*, uint64_t, int32_t) = nullptr;
  void (*freeTranscriber)(int32_t) = nullptr;
  int32_t (*transcribeWithoutStreaming)(int32_t, const float*, uint64_t, int32_t, uint32_t, transcript_t**) = nullptr;
  int32_t (*createStream)(int32_t, uint32_t) = nullptr;
  int32_t (*freeStream)(int32_t, int32_t) = nullptr;
  int32_t (*startStream)(int32_t, int32_t) = nullptr;
  int32_t (*stopStream)(int32_t, int32_t) = nullptr;
  int32_t (*setKeyterms)(int32_t, const char*) = nullptr;
  int32_t (*setContext)(int32_t, const char*, int32_t) = nullptr;
  int32_t (*addAudioToStream)(int32_t, int32_t, const float*, uint64_t, int32_t, uint32_t) = nullptr;
  int32_t (*transcribeStream)(int32_t, int32_t, uint32_t, transcript_t**) = nullptr;

  // Manifests: (name, options, count, out text allocated for the caller).
  int32_t (*getSttDependencies)(const char*, const larkspur_option_t*, uint64_t, char**) = nullptr;
  int32_t (*getTtsDependencies)(const char*, const larkspur_option_t*, uint64_t, char**) = nullptr;
  int32_t (*getEmbeddingDependencies)(const char*, const larkspur_option_t*, uint64_t, char**) = nullptr;
  int32_t (*getG2pDependencies)(const char*, const larkspur_option_t*, uint64_t, char**) = nullptr;
  int32_t (*getDiarizationDependencies)(char**) = nullptr;

  // Speech synthesis, embeddings and speech clips.
  int32_t (*getTtsVoices)(const char*, const larkspur_option_t*, uint64_t, char**) = nullptr;
  int32_t (*ttsSplitUtterances)(const char*, const char*, const larkspur_option_t*, uint64_t, char**) = nullptr;
  int32_t (*createTtsSynthesizerFromFiles)(const char*, const char* const*, uint64_t, const larkspur_option_t*,
                                           uint64_t, int32_t) = nullptr;
  int32_t (*createTtsSynthesizerFromMemory)(const char*, const char* const*, uint64_t, const uint8_t* const*,
                                            const uint64_t*, const larkspur_option_t*, uint64_t, int32_t) = nullptr;
  int32_t (*createEmbeddingModel)(const char*, uint32_t, const char*) = nullptr;
  int32_t (*calculateEmbedding)(int32_t, const char*, float**, uint64_t*, void*) = nullptr;
  void (*freeEmbedding)(float*) = nullptr;
  int32_t (*calculateEmbeddingDistance)(int32_t, const float*, const float*, uint64_t, float*) = nullptr;
  void (*freeEmbeddingModel)(int32_t) = nullptr;
  int32_t (*textToSpeech)(int32_t, const char*, const larkspur_option_t*, uint64_t, float**, uint64_t*,
                          int32_t*) = nullptr;
  int32_t (*phonemesToSpeech)(int32_t, const char*, const larkspur_option_t*, uint64_t, float**, uint64_t*,
                              int32_t*) = nullptr;
  int32_t (*ttsNextChunk)(int32_t, uint32_t, const CoreTTSChunk**) = nullptr;
  int32_t (*extractSpeechClip)(const float*, uint64_t, int32_t, int32_t, const larkspur_option_t*, uint64_t,
                               CoreSpeechClip*) = nullptr;

  // Speech synthesizers: release and the streaming reply.
  void (*freeTtsSynthesizer)(int32_t) = nullptr;
  int32_t (*ttsPushText)(int32_t, const char*) = nullptr;
  int32_t (*ttsFlush)(int32_t) = nullptr;
  int32_t (*ttsEndInput)(int32_t) = nullptr;
  int32_t (*ttsCancel)(int32_t) = nullptr;
  int32_t (*ttsIsStreaming)(int32_t) = nullptr;

  // Why every slot is empty: the core's library could not be loaded. Empty otherwise.
  std::string unavailable;
};

// The table of the core the calling program is linked with (it links `larkspur`).
CoreFunctions linkedCoreFunctions();

// The shared library of the core, as a program that does not link it loads it: found the way
// the program finds its own libraries (its run path), or the one already in the process.
inline constexpr const char* kCoreLibrary = "liblarkspur.so";

// The table of the core in kCoreLibrary, loaded on the first call (and kept loaded for the
// process): a program that speaks only later pays for loading the core (and ONNX Runtime
// under it) only then, not at its start. Thread-safe. When the library cannot be loaded,
// every slot is empty and `unavailable` says why.
CoreFunctions loadedCoreFunctions();

}  // namespace larkspur::voice
