// The table of the core loaded at run time from its shared library.
#include <dlfcn.h>

#include "core_entries.h"

namespace larkspur::voice {
namespace {

// The adapted entry points, as the loaded library gives them; set once, before any table
// that calls them exists.
struct Loaded {
  static inline entries::CalculateEmbedding calculateEmbedding = nullptr;
  static inline entries::TtsNextChunk ttsNextChunk = nullptr;
  static inline entries::ExtractSpeechClip extractSpeechClip = nullptr;
};

template <class Entry>
Entry lookUp(void* library, const char* name) {
  return reinterpret_cast<Entry>(dlsym(library, name));
}

CoreFunctions load() {
  CoreFunctions f;
  // The core stays loaded for the process: its handles and ONNX Runtime's threads live as
  // long as the objects that use them.
  void* library = dlopen(kCoreLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    f.unavailable = why ? why : std::string(kCoreLibrary) + " could not be loaded";
    return f;
  }
#define LARKSPUR_LOOK_UP(slot, entry) f.slot = lookUp<decltype(&entry)>(library, #entry);
  LARKSPUR_PLAIN_ENTRIES(LARKSPUR_LOOK_UP)
#undef LARKSPUR_LOOK_UP
  Loaded::calculateEmbedding = lookUp<entries::CalculateEmbedding>(library, "larkspur_calculate_embedding");
  Loaded::ttsNextChunk = lookUp<entries::TtsNextChunk>(library, "larkspur_tts_next_chunk");
  Loaded::extractSpeechClip = lookUp<entries::ExtractSpeechClip>(library, "larkspur_extract_speech_clip");
  if (Loaded::calculateEmbedding) f.calculateEmbedding = entries::calculateEmbedding<Loaded>;
  if (Loaded::ttsNextChunk) f.ttsNextChunk = entries::nextChunk<Loaded>;
  if (Loaded::extractSpeechClip) f.extractSpeechClip = entries::extractSpeechClip<Loaded>;
  return f;
}

}  // namespace

CoreFunctions loadedCoreFunctions() {
  static const CoreFunctions loaded = load();
  return loaded;
}

}  // namespace larkspur::voice
