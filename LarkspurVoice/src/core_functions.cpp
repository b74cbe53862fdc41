// The table of the linked core.
#include "core_entries.h"

namespace larkspur::voice {
namespace {

// The adapted entry points, as the linker resolves them.
struct Linked {
  static constexpr entries::CalculateEmbedding calculateEmbedding = &larkspur_calculate_embedding;
  static constexpr entries::TtsNextChunk ttsNextChunk = &larkspur_tts_next_chunk;
  static constexpr entries::ExtractSpeechClip extractSpeechClip = &larkspur_extract_speech_clip;
};

}  // namespace

CoreFunctions linkedCoreFunctions() {
  CoreFunctions f;
#define LARKSPUR_LINK(slot, entry) f.slot = entry;
  LARKSPUR_PLAIN_ENTRIES(LARKSPUR_LINK)
#undef LARKSPUR_LINK
  f.calculateEmbedding = entries::calculateEmbedding<Linked>;
  f.ttsNextChunk = entries::nextChunk<Linked>;
  f.extractSpeechClip = entries::extractSpeechClip<Linked>;
  return f;
}

}  // namespace larkspur::voice
