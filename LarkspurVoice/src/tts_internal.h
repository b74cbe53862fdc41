// What the source files of TextToSpeech share: queued items and the guarded native call.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "larkspur/voice/text_to_speech.h"

namespace larkspur::voice {

inline LarkspurError ttsMisuse(const std::string& message) { return LarkspurError::custom(message, -1); }

// One utterance or buffer queued for speaking, counted as pending until finished.
struct TextToSpeech::Item {
  uint64_t generation = 0;  // the stop counter when it was queued
  std::function<void(std::exception_ptr)> completion;
  std::vector<float> samples;
  int32_t sampleRate = 0;
  std::optional<uint32_t> device;
};

// Runs `call` with the handle under the shared lock, so close() cannot free the synthesizer
// (or the record being copied) meanwhile. A negative handle throws `notLoaded` unless that
// is null, in which case the core is asked and answers for itself.
template <typename F>
auto TextToSpeech::withHandle(const char* notLoaded, F&& call) {
  std::shared_lock lock(handleLock_);
  if (handle_ < 0 && notLoaded != nullptr) throw ttsMisuse(notLoaded);
  return call(handle_);
}

}  // namespace larkspur::voice
